#include "WrappingLabel.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace velkari {

WrappingLabel::WrappingLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingLabel::setMaximumLineCount(int lines)
{
    if (lines == maximumLines_)
        return;
    maximumLines_ = std::max(0, lines);
    updateGeometry();
    update();
}

qsizetype WrappingLabel::shownLineCount(qsizetype needed) const
{
    return maximumLines_ > 0 ? std::min<qsizetype>(needed, maximumLines_) : needed;
}

bool WrappingLabel::isElided() const
{
    const qsizetype needed = lines(contentsRect().width()).size();
    return shownLineCount(needed) < needed;
}

QList<std::pair<int, int>> WrappingLabel::lines(int width) const
{
    // A line break in the text starts a new line; QTextLayout reads only the Unicode separator as one. Of the same
    // length, so that the lines' positions are the text's.
    QString laidOut = text();
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<std::pair<int, int>> result;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1, width));
        result.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    return result;
}

int WrappingLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    const int inner = width - margins.left() - margins.right();
    const auto count = std::max<qsizetype>(1, shownLineCount(lines(inner).size()));
    return int(count) * fontMetrics().height() + margins.top() + margins.bottom();
}

QSize WrappingLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(text()) + 1 + margins.left() + margins.right(),
            fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize WrappingLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    return {fontMetrics().averageCharWidth() * 4 + margins.left() + margins.right(),
            fontMetrics().height() + margins.top() + margins.bottom()};
}

void WrappingLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    qreal y = area.top() + fontMetrics().ascent();
    const QList<std::pair<int, int>> all = lines(area.width());
    const qsizetype shown = shownLineCount(all.size());
    for (qsizetype index = 0; index < shown; ++index) {
        const auto [start, length] = all.at(index);
        // The last line shown of a text that goes on takes the rest of it, cut to the line with an ellipsis.
        const QString line =
            index + 1 == shown && shown < all.size()
                ? fontMetrics().elidedText(text().mid(start).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                           Qt::ElideRight, area.width())
                : text().mid(start, length);
        // A line broken at a space keeps it at its end; it takes no room where the line is centred or right-aligned.
        qsizetype visible = line.size();
        while (visible > 0 && line.at(visible - 1).isSpace())
            --visible;
        const int free = area.width() - fontMetrics().horizontalAdvance(line.left(visible));
        qreal x = area.left();
        if (alignment() & Qt::AlignHCenter)
            x += std::max(0, free / 2);
        else if (alignment() & Qt::AlignRight)
            x += std::max(0, free);
        painter.drawText(QPointF(x, y), line.left(visible));
        y += fontMetrics().height();
    }
}

} // namespace velkari
