#pragma once

#include "Presence.h"

#include <QWidget>

namespace velkari {

// One person as a circle with initials and a presence dot. Initials come from other people: at most two
// user-perceived characters are drawn, as plain text, clipped to the circle.
class AvatarCircle : public QWidget
{
    Q_OBJECT
public:
    AvatarCircle(const QString &initials, Presence presence, qreal size, QWidget *parent = nullptr);

    QString initials() const { return m_initials; }
    Presence presence() const { return m_presence; }
    qreal diameter() const { return m_size; }
    void setInitials(const QString &initials);
    void setPresence(Presence presence);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Draws an avatar of diameter rect.width() at rect's top-left, for delegates and the stack.
    static void paint(QPainter &painter, const QRectF &rect, const QString &initials, Presence presence,
                      const QPalette &palette);
    // "AB, Active": what a screen reader says for the avatar.
    static QString accessibleText(const QString &initials, Presence presence);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateAccessibleName();

    QString m_initials;
    Presence m_presence;
    qreal m_size;
};

} // namespace velkari
