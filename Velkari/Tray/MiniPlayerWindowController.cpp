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
#include <QWindow>

#include <utility>

namespace velkari {

MiniPanelWindow::MiniPanelWindow(QWidget *parent) : QWidget(parent, panelFlags())
{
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
    if (event->isAccepted())
        emit closed();
}

void MiniPanelWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // The window manager moves the window where it can; elsewhere the panel follows the pointer itself.
    if (windowHandle() && windowHandle()->startSystemMove())
        return;
    m_dragOffset = event->globalPosition().toPoint() - pos();
}

void MiniPanelWindow::mouseMoveEvent(QMouseEvent *event)
{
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
    setMask(QRegion(card.toFillPolygon().toPolygon()));
}

MiniPlayerWindowController::MiniPlayerWindowController(QObject *parent)
    : QObject(parent), m_clock([] { return QDateTime::currentDateTime(); })
{
}

MiniPlayerWindowController::~MiniPlayerWindowController()
{
    delete m_window.data();
}

void MiniPlayerWindowController::setAvailableGeometryProvider(std::function<std::optional<QRect>()> provider)
{
    m_availableGeometry = std::move(provider);
}

void MiniPlayerWindowController::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    if (m_view)
        m_view->setClock(m_clock);
}

std::optional<QRect> MiniPlayerWindowController::availableGeometry() const
{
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
    const QSize size = view->size();
    if (size.width() > 0 && size.height() > 0)
        window->resize(size);
    if (const auto available = availableGeometry())
        window->move(miniPanelFrame(*available, window->size()).topLeft());
    connect(view, &MiniPlayerView::contentSizeChanged, this, &MiniPlayerWindowController::handlePreferredSizeChange);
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
        m_window = nullptr;
        m_view = nullptr;
        window->close();
        window->deleteLater();
    }
    setIsVisible(false);
}

void MiniPlayerWindowController::toggle(const Services &services)
{
    if (!services.syncManager || !services.projectManager || !services.authManager)
        return;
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
    if (target == m_window->geometry()) {
        emit resizeFinished();
        return;
    }
    auto *animation = new QPropertyAnimation(m_window, "geometry", m_window);
    animation->setDuration(resizeDurationMs);
    animation->setStartValue(m_window->geometry());
    animation->setEndValue(target);
    connect(animation, &QPropertyAnimation::finished, this, &MiniPlayerWindowController::resizeFinished);
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void MiniPlayerWindowController::handleConnectedProjectsChange(const QList<QUuid> &before, const QList<QUuid> &after,
                                                               const Services &services)
{
    if (!after.isEmpty() && before.isEmpty())
        show(services);
}

void MiniPlayerWindowController::followConnections(const Services &services)
{
    disconnect(m_following);
    SyncManager *sync = services.syncManager;
    if (!sync)
        return;
    m_connected = sync->connectedProjectIDs();
    m_following = connect(sync, &SyncManager::connectionStatesChanged, this, [this, services] {
        if (!services.syncManager)
            return;
        const QList<QUuid> after = services.syncManager->connectedProjectIDs();
        if (after == m_connected)
            return;
        const QList<QUuid> before = std::exchange(m_connected, after);
        handleConnectedProjectsChange(before, after, services);
    });
}

} // namespace velkari
