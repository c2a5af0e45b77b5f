#pragma once

#include "TrayContent.h"

#include <Services.h>

#include <QAbstractButton>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace velkari {

class ElidedText;
class PresenceAvatarStack;
class TrayObserver;

// The health badge and, when the project has a last local edit, the time of that edit: on one line with a "~"
// between them when they fit the width they are given, otherwise the edit below the badge.
class MiniStatusLine : public QWidget
{
    Q_OBJECT
public:
    MiniStatusLine(SyncHealth health, int failedCount, const QString &lastEditText, int availableWidth,
                   QWidget *parent = nullptr);

    bool isTwoLines() const { return m_twoLines; }
    // The health's label alone ("2 Failed to Sync").
    QString label() const { return m_label; }
    // The label changes from `previous` to the current one by fading one into the other.
    void transitionFrom(const QString &previous);
    bool isTransitioning() const { return m_transition != nullptr; }
    // What the line says, as one string: "Up to Date ~ Last Edit: 5 min ago".
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int dotSize = 6;
    static constexpr int spacing = 4;
    static constexpr int lineSpacing = 2;
    static constexpr int transitionMs = 300;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int badgeWidth() const;
    int oneLineWidth() const;

    SyncHealth m_health;
    QString m_label;
    QString m_lastEdit;
    bool m_twoLines = false;
    QString m_previousLabel;
    qreal m_progress = 1.0;
    QPointer<QVariantAnimation> m_transition;
};

// One active project in the panel: its name, health and last edit, the peers in its room and a pin when pinned.
// `width` is the width the row will be given; the status line's form is chosen for it.
class MiniProjectRow : public QWidget
{
    Q_OBJECT
public:
    MiniProjectRow(const MiniRowData &row, const QDateTime &now, int width, QWidget *parent = nullptr);

    QUuid projectID() const { return m_id; }
    QString name() const;
    const MiniStatusLine *statusLine() const { return m_status; }
    MiniStatusLine *statusLine() { return m_status; }
    // Null when nobody else is in the room.
    const PresenceAvatarStack *avatars() const { return m_avatars; }
    // Null while every file of the project is synced.
    const QWidget *notSyncedMarker() const { return m_marker; }
    bool showsPin() const { return m_pinned; }

    static constexpr int horizontalPadding = 14;
    static constexpr int verticalPadding = 8;
    static constexpr int spacing = 10;
    static constexpr int maxAvatars = 2;
    static constexpr int avatarDiameter = 20;

private:
    QUuid m_id;
    ElidedText *m_name = nullptr;
    MiniStatusLine *m_status = nullptr;
    PresenceAvatarStack *m_avatars = nullptr;
    QWidget *m_marker = nullptr;
    bool m_pinned = false;
};

// The content of the mini status panel: a card with a header ("Velkari" and a close button) and one row per active
// project; from four rows on, the rows scroll inside `maxScrollHeight`.
class MiniPlayerView : public QWidget
{
    Q_OBJECT
public:
    MiniPlayerView(std::function<void()> dismiss, int maxScrollHeight, QWidget *parent = nullptr);
    ~MiniPlayerView() override;

    // Follows the services: the rows are rebuilt whenever what they show changes.
    void bindServices(const Services &services);
    // The clock the last-edit times are read against; tests set a fixed one.
    void setClock(std::function<QDateTime()> clock);

    void setRows(const QList<MiniRowData> &rows);
    void refresh();

    QList<MiniProjectRow *> rows() const;
    // Present only from four rows on.
    QScrollArea *scrollArea() const { return m_scroll; }
    bool showsEmptyState() const { return m_empty != nullptr; }
    QAbstractButton *closeButton() const { return m_close; }
    int maxScrollHeight() const { return m_maxScrollHeight; }

    static constexpr int cardWidth = 280;
    static constexpr qreal cornerRadius = 12;
    static constexpr int listPadding = 4;
    // Lists up to this many rows without scrolling.
    static constexpr int rowsWithoutScrolling = 3;

signals:
    // The card's size changed with its rows; the panel follows it.
    void contentSizeChanged(const QSize &size);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    std::function<void()> m_dismiss;
    int m_maxScrollHeight;
    std::function<QDateTime()> m_clock;
    TrayObserver *m_observer = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_list = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_empty = nullptr;
    QList<MiniProjectRow *> m_rows;
    // The health label each row showed last, so a change can be animated.
    QHash<QUuid, QString> m_labels;
    QAbstractButton *m_close = nullptr;
};

} // namespace velkari
