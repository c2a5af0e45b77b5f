#pragma once

#include <QAbstractButton>

namespace velkari {

// The close button of sheets: the "xmark" symbol at 12 on a translucent circle of 24, the whole circle
// clickable, named "Close" for screen readers.
class CloseButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit CloseButton(QWidget *parent = nullptr);

    QSize sizeHint() const override { return {diameter, diameter}; }
    static constexpr int diameter = 24;
    static constexpr int symbolSize = 12;

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velkari
