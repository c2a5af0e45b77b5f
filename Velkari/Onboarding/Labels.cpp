/*
 * Builds labels for the first-run steps: text labels in a theme font and colour, shown as plain
 * text; a colour setter that resolves a named colour against the label's own palette; and symbol
 * labels drawn by Icons.
 */
#include "Labels.h"

#include "Icons.h"

namespace velkari {

QLabel *makeLabel(const QString &text, TextStyle style, SemanticColor color, QFont::Weight weight, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(Theme::font(style, weight));
    setLabelColor(label, color);
    return label;
}

void setLabelColor(QLabel *label, SemanticColor color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::color(color, palette));
    label->setPalette(palette);
}

QLabel *makeSymbol(const QString &symbol, int size, SemanticColor color, QWidget *parent)
{
    return Icons::symbolLabel(symbol, size, color, {}, parent);
}

} // namespace velkari
