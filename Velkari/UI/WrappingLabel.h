#pragma once

#include <QLabel>

namespace velkari {

// Plain text on as many lines as it needs, broken between words, or inside a word only when the word alone is wider
// than the line: unlike a word-wrapped QLabel, a long name without spaces never sets the width of what holds it.
class WrappingLabel : public QLabel
{
public:
    explicit WrappingLabel(QWidget *parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The text's lines at `width` (without the margins): where each starts and how long it is.
    QList<std::pair<int, int>> lines(int width) const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velkari
