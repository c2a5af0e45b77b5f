#pragma once

#include <Services.h>

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <optional>

class QAction;
class QSystemTrayIcon;

namespace velkari {

class MenuBarView;

// The application's tray icon. Activating it opens the popup (the status of every project and three commands);
// its context menu holds the same commands, since many trays open only the menu. A tray that goes away and
// comes back gets the icon again from Qt itself: the icon is never hidden here.
class MenuBarExtra : public QObject
{
    Q_OBJECT
public:
    explicit MenuBarExtra(const Services &services, QObject *parent = nullptr);
    ~MenuBarExtra() override;

    QSystemTrayIcon *trayIcon() const { return m_icon; }
    QMenu *contextMenu() const { return m_menu.data(); }
    QWidget *popup() const { return m_popup.data(); }
    MenuBarView *view() const { return m_view; }
    QAction *openAction() const { return m_openAction; }
    QAction *miniStatusAction() const { return m_miniAction; }
    QAction *quitAction() const { return m_quitAction; }

    // The icon the tray shows.
    static QIcon iconImage();

    // Opens the popup near the icon, or at `pointer` when the tray cannot say where its icon is.
    void showPopup(const std::optional<QPoint> &pointer);

signals:
    void openRequested();
    void toggleMiniStatusRequested();
    void quitRequested();

private:
    QSystemTrayIcon *m_icon = nullptr;
    QPointer<QMenu> m_menu;
    QPointer<QWidget> m_popup;
    MenuBarView *m_view = nullptr;
    QAction *m_openAction = nullptr;
    QAction *m_miniAction = nullptr;
    QAction *m_quitAction = nullptr;
};

} // namespace velkari
