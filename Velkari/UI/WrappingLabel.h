#pragma once

#include <QLabel>

namespace velkari {

// Plain text on as many lines as it needs, broken between words, or inside a word only when the word alone is wider
// than the line: unlike a word-wrapped QLabel, a long name without spaces never sets the width of what holds it. With
// a maximum number of lines, the last one shown ends in an ellipsis when the text goes on; the text itself stays
// whole for screen readers.
class WrappingLabel : public QLabel
{
public:
    explicit WrappingLabel(QWidget *parent = nullptr);

    // 0: as many as the text needs.
    int maximumLineCount() const { return maximumLines_; }
    void setMaximumLineCount(int lines);
    // Whether the text is cut short at the label's current width.
    bool isElided() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The text's lines at `width` (without the margins): where each starts and how long it is.
    QList<std::pair<int, int>> lines(int width) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The lines drawn at `width`: those the text needs, up to the maximum.
    qsizetype shownLineCount(qsizetype needed) const;

    int maximumLines_ = 0;
};

} // namespace velkari
