/*
 * Builds the tray presence: a QSystemTrayIcon whose activation opens a frameless popup holding a
 * MenuBarView, and whose context menu repeats the view's three commands. Both paths end in the
 * same three signals, and a command chosen in the popup hides the popup first. The popup and the
 * menu have no Qt parent, so the destructor deletes them, while the icon goes with this object.
 * showPopup refreshes the view, sizes the popup and places it with popupOrigin on the screen of
 * the icon, else of the pointer, else the primary one.
 */
#include "MenuBarExtra.h"

#include "MenuBarView.h"
#include "TrayPlacement.h"
#include "TrayWidgets.h"

#include <Icons.h>
#include <Theme.h>

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace velkari {

namespace {

// The popup's window: a hairline edge, since without a compositor there is no shadow to set it apart from a window
// of the same colour below it.
class PopupFrame : public QWidget
{
public:
    // Qt::Popup makes the window close by itself when the user clicks outside it.
    PopupFrame() : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {}

    // Width of the painted edge in pixels; the constructor uses it as the layout margin so the
    // view never covers the line.
    static constexpr int edge = 1;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        painter.setPen(Theme::color(SemanticColor::separator, palette()));
        painter.setBrush(Qt::NoBrush);
        // A one-pixel pen's rectangle covers one pixel more than its size to the right and below,
        // so it is shrunk by the edge to stay inside the window.
        painter.drawRect(rect().adjusted(0, 0, -edge, -edge));
    }
};

} // namespace

QIcon MenuBarExtra::iconImage()
{
    // Panels are light on some desktops and dark on others, and neither tray protocol says which: the white mark
    // sits on a disc of the accent colour, legible on both.
    QIcon icon;
    // One pixmap per common tray size, so QIcon can hand the tray the closest one instead of
    // scaling a single image.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap image(size, size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::color(SemanticColor::blue));
        // Inset by half a pixel so the antialiased rim is not clipped: at size 16 the disc is 15
        // across, centred at 8,8.
        painter.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
        painter.drawPixmap(0, 0, menuBarIconPixmap(size, Qt::white));
        painter.end();
        icon.addPixmap(image);
    }
    return icon;
}

MenuBarExtra::MenuBarExtra(const Services &services, QObject *parent) : QObject(parent)
{
    m_popup = new PopupFrame;
    // Closing only hides the frame; every showPopup reuses the same frame and view.
    m_popup->setAttribute(Qt::WA_DeleteOnClose, false);
    auto *layout = new QVBoxLayout(m_popup);
    layout->setContentsMargins(PopupFrame::edge, PopupFrame::edge, PopupFrame::edge, PopupFrame::edge);
    // The frame takes the view's size hint as its fixed size, so adjustSize in showPopup follows
    // the number of rows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_view = new MenuBarView;
    layout->addWidget(m_view);
    // Binding also does the first refresh, so the rows are filled before the popup is ever shown.
    m_view->bindServices(services);
    connect(m_view, &MenuBarView::openRequested, this, [this] {
        m_popup->hide();
        emit openRequested();
    });
    connect(m_view, &MenuBarView::toggleMiniStatusRequested, this, [this] {
        m_popup->hide();
        emit toggleMiniStatusRequested();
    });
    connect(m_view, &MenuBarView::quitRequested, this, [this] {
        m_popup->hide();
        emit quitRequested();
    });

    m_menu = new QMenu;
    // The menu's symbols are tinted with the menu's own text colour, so they match whatever
    // palette the menu gets.
    const QColor text = m_menu->palette().color(QPalette::WindowText);
    m_openAction =
        m_menu->addAction(Icons::tintedIcon(QStringLiteral("macwindow"), text), QStringLiteral("Open Velkari"));
    m_miniAction =
        m_menu->addAction(Icons::tintedIcon(QStringLiteral("widget.small"), text), QStringLiteral("Show Mini Status"));
    m_menu->addSeparator();
    m_quitAction = m_menu->addAction(Icons::tintedIcon(QStringLiteral("power"), text), QStringLiteral("Quit Velkari"));
    connect(m_openAction, &QAction::triggered, this, &MenuBarExtra::openRequested);
    connect(m_miniAction, &QAction::triggered, this, &MenuBarExtra::toggleMiniStatusRequested);
    connect(m_quitAction, &QAction::triggered, this, &MenuBarExtra::quitRequested);

    m_icon = new QSystemTrayIcon(iconImage(), this);
    m_icon->setToolTip(QStringLiteral("Velkari"));
    m_icon->setContextMenu(m_menu);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Context clicks are left to the context menu set above; any other reason is ignored.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
            reason == QSystemTrayIcon::MiddleClick)
            showPopup(QCursor::pos());
    });
    m_icon->show();
}

MenuBarExtra::~MenuBarExtra()
{
    // QPointer yields null if the widget is already gone, and deleting null does nothing.
    delete m_popup.data();
    delete m_menu.data();
}

void MenuBarExtra::showPopup(const std::optional<QPoint> &pointer)
{
    // Refresh before adjustSize, so the size taken is that of the current rows.
    m_view->refresh();
    m_popup->adjustSize();
    const QRect iconGeometry = m_icon->geometry();
    // Trays that cannot report their icon give an invalid or empty rectangle; it is then treated
    // as unknown, and placement falls back to the pointer.
    const std::optional<QRect> icon =
        iconGeometry.isValid() && !iconGeometry.isEmpty() ? std::optional<QRect>(iconGeometry) : std::nullopt;
    QScreen *screen = nullptr;
    if (icon)
        screen = QGuiApplication::screenAt(icon->center());
    if (!screen && pointer)
        screen = QGuiApplication::screenAt(*pointer);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Without any screen the popup keeps its previous position.
    if (screen)
        m_popup->move(popupOrigin(icon, pointer, m_popup->size(), screen->availableGeometry()));
    m_popup->show();
    // Raised and activated so it is on top and takes keyboard focus at once.
    m_popup->raise();
    m_popup->activateWindow();
}

} // namespace velkari
