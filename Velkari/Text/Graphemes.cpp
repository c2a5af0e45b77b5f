/*
 * Walks grapheme boundaries with Qt's boundary finder and keeps the text up to the last one
 * reached.
 */
#include "Graphemes.h"

#include <QTextBoundaryFinder>

namespace velkari {

QString leadingGraphemes(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // Fewer graphemes than `count`: the whole text is kept; with `count` of zero or less,
        // nothing.
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

} // namespace velkari
