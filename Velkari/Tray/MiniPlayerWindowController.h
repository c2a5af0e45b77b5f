#pragma once

#include "MiniPlayerView.h"

#include <Services.h>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QPropertyAnimation;

namespace velkari {

// The floating panel's window: frameless, above other windows and on every virtual desktop, never focused or
// activated by showing or clicking, dragged by its background. Closing it by other means than the controller's
// `hide` only tells the controller.
class MiniPanelWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MiniPanelWindow(QWidget *parent = nullptr);

    static Qt::WindowFlags panelFlags();

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    std::optional<QPoint> m_dragOffset;
};

// Owns the mini status panel: builds it on the first `show`, puts it at the top-right corner of the screen's free
// area, follows its content's size keeping its top edge in place, and removes it on `hide`. One per run.
class MiniPlayerWindowController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isVisible READ isVisible NOTIFY isVisibleChanged)
public:
    explicit MiniPlayerWindowController(QObject *parent = nullptr);
    ~MiniPlayerWindowController() override;

    // Shows the panel, building it when there is none; an existing panel comes to the front unchanged. Needs the
    // sync, project and authentication managers: without one of them nothing happens.
    void show(const Services &services);
    // Removes the panel; harmless without one.
    void hide();
    // What the tray's "Show Mini Status" does: hide when shown, otherwise show.
    void toggle(const Services &services);
    bool isVisible() const { return m_isVisible; }

    // The panel while it exists, and its content.
    MiniPanelWindow *window() const { return m_window; }
    MiniPlayerView *view() const { return m_view; }

    // Shows the panel when the list of connected rooms goes from empty to not empty; an emptied list leaves an open
    // panel open.
    void handleConnectedProjectsChange(const QList<QUuid> &before, const QList<QUuid> &after, const Services &services);
    // Calls the handler above on each change of the sync manager's connected rooms, from the list as it is now.
    void followConnections(const Services &services);

    // Test knobs: the free area of the screen (absent: no screen), and the clock of the rows.
    void setAvailableGeometryProvider(std::function<std::optional<QRect>()> provider);
    void setClock(std::function<QDateTime()> clock);

    static constexpr int maxScrollHeight = 146;
    static constexpr int resizeDurationMs = 200;

signals:
    void isVisibleChanged();
    // A resize animation ran to its end (tests wait for it).
    void resizeFinished();

private:
    void setIsVisible(bool visible);
    void handlePreferredSizeChange(const QSize &size);
    void resizePanel(const QSize &size);
    std::optional<QRect> availableGeometry() const;

    QPointer<MiniPanelWindow> m_window;
    QPointer<MiniPlayerView> m_view;
    QPointer<QPropertyAnimation> m_animation;
    bool m_isVisible = false;
    QList<QUuid> m_connected;
    QMetaObject::Connection m_following;
    std::function<std::optional<QRect>()> m_availableGeometry;
    std::function<QDateTime()> m_clock;
};

} // namespace velkari
