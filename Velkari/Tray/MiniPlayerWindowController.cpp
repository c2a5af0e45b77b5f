/*
 * Builds and drives the floating mini status panel: MiniPanelWindow is the frameless top-level
 * window that never takes focus, and the controller creates it with a MiniPlayerView child on
 * `show`, places it from the screen's free area and tracks both through QPointer members that
 * `hide` clears before closing. Size reports from the view reach `resizePanel` on a later turn of
 * the event loop, which animates the window's geometry toward the frame `resizedFromTop` gives.
 * `followConnections` keeps the sync manager's last list of connected project IDs and opens the
 * panel when that list goes from empty to not empty.
 */
#include "MiniPlayerWindowController.h"

#include "MiniPlayerView.h"
#include "TrayPlacement.h"

#include <AuthManager.h>
#include <ProjectManager.h>
#include <SyncManager.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace velkari {

namespace {

// Passes 0 as only-if-exists, so the server creates the atom when it is missing; with no reply the
// result is XCB_ATOM_NONE. xcb allocates the reply with malloc, so it is released with free, which
// also accepts null.
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return atom;
}

// Puts a window that is about to be mapped on every virtual desktop of an X11 window manager: the desktop number
// that means all of them, and the sticky state, as the window manager reads them when it maps the window. Qt adds
// its own states to the ones found there. Elsewhere (Wayland, no display) there is nothing to say this with.
void joinAllDesktops(QWidget *window)
{
    // qGuiApp is null without a QGuiApplication, and the X11 interface is null on other platforms;
    // either one ends in the early return.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    // winId creates the native window when there is none yet, so the properties land on the window
    // about to be mapped.
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t desktop = internAtom(connection, "_NET_WM_DESKTOP");
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t sticky = internAtom(connection, "_NET_WM_STATE_STICKY");
    // If any lookup fails, the window is left untouched rather than given half of the hints.
    if (desktop == XCB_ATOM_NONE || state == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE)
        return;
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, 1, &sticky);
    // Sends both requests now, before Qt goes on to map the window.
    xcb_flush(connection);
}

} // namespace

MiniPanelWindow::MiniPanelWindow(QWidget *parent) : QWidget(parent, panelFlags())
{
    // Together with NoFocus this keeps both showing and clicking from taking focus away from the
    // window the person is using; translucency lets the view paint rounded corners over clear
    // pixels.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Velkari"));
}

Qt::WindowFlags MiniPanelWindow::panelFlags()
{
    return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
}

void MiniPanelWindow::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // Emits only when the close is still accepted after the base handler has run.
    if (event->isAccepted())
        emit closed();
}

void MiniPanelWindow::showEvent(QShowEvent *event)
{
    // Runs before the window is mapped, each time: a window manager drops both hints when the window is withdrawn.
    if (!event->spontaneous())
        joinAllDesktops(this);
    QWidget::showEvent(event);
}

void MiniPanelWindow::mousePressEvent(QMouseEvent *event)
{
    // Other buttons go to the base handler and start no drag.
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // The window manager moves the window where it can; elsewhere the panel follows the pointer itself.
    if (windowHandle() && windowHandle()->startSystemMove())
        return;
    // Fallback drag: with the pointer at (500,300) and the window at (450,280) the offset is
    // (50,20), so a move to (600,320) puts the window at (550,300).
    m_dragOffset = event->globalPosition().toPoint() - pos();
}

void MiniPanelWindow::mouseMoveEvent(QMouseEvent *event)
{
    // Does nothing after a successful startSystemMove, because no offset was stored then.
    if (m_dragOffset && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - *m_dragOffset);
}

void MiniPanelWindow::mouseReleaseEvent(QMouseEvent *)
{
    m_dragOffset.reset();
}

void MiniPanelWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Without a compositing manager X ignores the window's transparency and shows the card's clear corners black;
    // the shape cuts them off on every desktop.
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), MiniPlayerView::cornerRadius, MiniPlayerView::cornerRadius);
    // The rounded path is flattened to an integer polygon, because QRegion takes polygons; the
    // radius matches the view's painted card.
    setMask(QRegion(card.toFillPolygon().toPolygon()));
}

MiniPlayerWindowController::MiniPlayerWindowController(QObject *parent)
    : QObject(parent), m_clock([] { return QDateTime::currentDateTime(); })
{
}

MiniPlayerWindowController::~MiniPlayerWindowController()
{
    // The window is top-level with no parent, so the controller deletes it itself; data() is null
    // once it is gone, and deleting null does nothing.
    delete m_window.data();
}

void MiniPlayerWindowController::setAvailableGeometryProvider(std::function<std::optional<QRect>()> provider)
{
    m_availableGeometry = std::move(provider);
}

void MiniPlayerWindowController::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    // A live view takes the new clock at once; a view built later gets it in `show`.
    if (m_view)
        m_view->setClock(m_clock);
}

std::optional<QRect> MiniPlayerWindowController::availableGeometry() const
{
    // A provider set by a test wins over the primary screen; with neither, `show` skips placement.
    if (m_availableGeometry)
        return m_availableGeometry();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return std::nullopt;
}

void MiniPlayerWindowController::setIsVisible(bool visible)
{
    if (m_isVisible == visible)
        return;
    m_isVisible = visible;
    emit isVisibleChanged();
}

void MiniPlayerWindowController::show(const Services &services)
{
    if (!services.syncManager || !services.projectManager || !services.authManager)
        return;
    if (m_window) {
        // Brought forward, not activated: the person keeps working where they are.
        m_window->show();
        m_window->raise();
        setIsVisible(true);
        return;
    }

    auto *window = new MiniPanelWindow;
    // The dismiss callback holds a QPointer, so a view that outlives the controller calls nothing.
    const QPointer<MiniPlayerWindowController> self(this);
    auto *view = new MiniPlayerView(
        [self] {
            if (self)
                self->hide();
        },
        maxScrollHeight, window);
    view->setClock(m_clock);
    view->bindServices(services);
    view->move(0, 0);
    // A zero size leaves the window at its default size until contentSizeChanged reports one.
    const QSize size = view->size();
    if (size.width() > 0 && size.height() > 0)
        window->resize(size);
    if (const auto available = availableGeometry())
        window->move(miniPanelFrame(*available, window->size()).topLeft());
    connect(view, &MiniPlayerView::contentSizeChanged, this, &MiniPlayerWindowController::handlePreferredSizeChange);
    // Comparing with m_window ignores closes of a panel that `hide` has already dropped, so a
    // stale close never marks a newer panel hidden.
    connect(window, &MiniPanelWindow::closed, this, [this, window] {
        if (m_window == window)
            setIsVisible(false);
    });
    window->show();
    m_window = window;
    m_view = view;
    setIsVisible(true);
}

void MiniPlayerWindowController::hide()
{
    if (m_animation)
        m_animation->stop();
    if (MiniPanelWindow *window = m_window) {
        // Cleared before close, so the closed handler sees a different window and resizePanel's
        // null check ignores queued resizes.
        m_window = nullptr;
        m_view = nullptr;
        window->close();
        // deleteLater defers deletion to the event loop, so code still running inside the window's
        // own events is not left in a deleted object.
        window->deleteLater();
    }
    setIsVisible(false);
}

void MiniPlayerWindowController::toggle(const Services &services)
{
    if (!services.syncManager || !services.projectManager || !services.authManager)
        return;
    // Decides by m_isVisible: a panel closed by other means has already reported itself hidden
    // through `closed`.
    if (m_isVisible)
        hide();
    else
        show(services);
}

void MiniPlayerWindowController::handlePreferredSizeChange(const QSize &size)
{
    if (size.width() <= 0 || size.height() <= 0)
        return;
    // Always on a later turn of the loop: the content may still be laying itself out when it reports.
    QMetaObject::invokeMethod(
        this, [this, size] { resizePanel(size); }, Qt::QueuedConnection);
}

void MiniPlayerWindowController::resizePanel(const QSize &size)
{
    if (!m_window)
        return;
    if (m_animation)
        m_animation->stop();
    const QRect target = resizedFromTop(m_window->geometry(), size);
    // An unchanged frame still emits resizeFinished, so a waiter sees every accepted report end.
    if (target == m_window->geometry()) {
        emit resizeFinished();
        return;
    }
    // Parented to the window: deleting the window mid-resize deletes the animation too, and the
    // QPointer turns null.
    auto *animation = new QPropertyAnimation(m_window, "geometry", m_window);
    animation->setDuration(resizeDurationMs);
    animation->setStartValue(m_window->geometry());
    animation->setEndValue(target);
    // finished comes only from a run to the end; stop() does not emit it, so an interrupted resize
    // reports nothing.
    connect(animation, &QPropertyAnimation::finished, this, &MiniPlayerWindowController::resizeFinished);
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void MiniPlayerWindowController::handleConnectedProjectsChange(const QList<QUuid> &before, const QList<QUuid> &after,
                                                               const Services &services)
{
    // Before {} and after {A} shows the panel; before {A} and after {A,B}, or a list that empties,
    // changes nothing.
    if (!after.isEmpty() && before.isEmpty())
        show(services);
}

void MiniPlayerWindowController::followConnections(const Services &services)
{
    // Dropping the previous connection first keeps a single follower across repeated calls.
    disconnect(m_following);
    SyncManager *sync = services.syncManager;
    if (!sync)
        return;
    // The current list becomes the baseline, so rooms already connected now do not open the panel.
    m_connected = sync->connectedProjectIDs();
    m_following = connect(sync, &SyncManager::connectionStatesChanged, this, [this, services] {
        if (!services.syncManager)
            return;
        const QList<QUuid> after = services.syncManager->connectedProjectIDs();
        // The signal can fire with the same IDs; lists equal in content and order are ignored.
        if (after == m_connected)
            return;
        // std::exchange stores the new list and hands back the old one as `before`.
        const QList<QUuid> before = std::exchange(m_connected, after);
        handleConnectedProjectsChange(before, after, services);
    });
}

} // namespace velkari
