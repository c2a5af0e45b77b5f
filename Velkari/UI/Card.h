#pragma once

#include <QWidget>

namespace velkari {

// A card: its layout's content padded 16 on every edge over a translucent rounded rectangle. Put the content in
// a layout set on the card.
class Card : public QWidget
{
    Q_OBJECT
public:
    explicit Card(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velkari
