/*
 * Pads the content by the theme's card padding on every edge and paints the theme's card across
 * the whole widget.
 */
#include "Card.h"

#include "Theme.h"

#include <QPainter>

namespace velkari {

Card::Card(QWidget *parent) : QWidget(parent)
{
    setContentsMargins(Theme::cardPadding, Theme::cardPadding, Theme::cardPadding, Theme::cardPadding);
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    Theme::paintCard(painter, QRectF(rect()), palette());
}

} // namespace velkari
