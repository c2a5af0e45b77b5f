#pragma once

#include "Presence.h"
#include "PresenceDisplay.h"

#include <QDateTime>
#include <QList>
#include <QWidget>

#include <functional>

namespace velkari {

// The presence peers of one project as overlapping avatars, each overlapping the previous by a quarter of the
// diameter, with "+n" for those beyond `maxVisible`. The peers are drawn in the order given. Presence is read
// against the clock whenever the peers are set, not by a timer.
class PresenceAvatarStack : public QWidget
{
    Q_OBJECT
public:
    PresenceAvatarStack(const QList<PresencePeer> &peers, int maxVisible, qreal size, QWidget *parent = nullptr);

    void setPeers(const QList<PresencePeer> &peers);
    const AvatarStackLayout &stackLayout() const { return m_layout; }
    int maxVisible() const { return m_maxVisible; }
    qreal diameter() const { return m_size; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Width of a stack of `items` circles of diameter `size` (0 for none).
    static qreal stackWidth(int items, qreal size);
    // Draws the stack with its first circle at `topLeft`, for delegates.
    static void paint(QPainter &painter, const QPointF &topLeft, const AvatarStackLayout &layout, qreal size,
                      const QPalette &palette);
    // "AB, Active; CD, Connected; 2 more".
    static QString accessibleText(const AvatarStackLayout &layout);

    // The clock presence is read against; tests set a fixed one.
    void setClock(std::function<QDateTime()> clock);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void relayout();

    QList<PresencePeer> m_peers;
    int m_maxVisible;
    qreal m_size;
    AvatarStackLayout m_layout;
    std::function<QDateTime()> m_clock;
};

} // namespace velkari
