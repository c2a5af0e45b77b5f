#pragma once

#include <QAbstractButton>

namespace velkari {

// The close button of sheets: the "xmark" symbol on a translucent circle of 24, the whole circle
// clickable, named "Close" for screen readers.
class CloseButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit CloseButton(QWidget *parent = nullptr);

    QSize sizeHint() const override { return {diameter, diameter}; }
    static constexpr int diameter = 24;
    // The theme's cross fills half of its box, so a box of 16 draws it as large as a 12-point bold glyph.
    static constexpr int symbolSize = 16;

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velkari
