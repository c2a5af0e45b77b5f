#pragma once

#include <QMainWindow>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QStackedWidget;

namespace velkari {

// The application's one main window: the menu bar with the application's commands, a line for warnings above
// the content, and the content of the current route.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    // Adds (or finds) the page for a route; the window owns it.
    void setPage(QWidget *page);
    QWidget *page() const;
    // Takes a page off the window and deletes it, with the sheets and alerts it opened, once the event that led
    // here is handled: a page can be discarded from inside one of its own handlers.
    void discardPage(QWidget *page);

    // A warning that stays until replaced; empty hides it.
    void setWarning(const QString &text);
    QString warning() const;
    // A notice the person can dismiss.
    void setNotice(const QString &text);
    QString notice() const;

    QAction *settingsAction() const { return settings_; }
    QAction *closeWindowAction() const { return closeWindow_; }
    QAction *showWelcomeAction() const { return showWelcome_; }
    QAction *quitAction() const { return quit_; }
    QMenu *windowMenu() const { return windowMenu_; }

    // Asked when the window is closed: true hides the window and keeps the app running, false quits.
    std::function<bool()> keepsRunningWhenClosed;

signals:
    void quitRequested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QStackedWidget *stack_ = nullptr;
    QLabel *warning_ = nullptr;
    QWidget *noticeRow_ = nullptr;
    QLabel *notice_ = nullptr;
    QAction *settings_ = nullptr;
    QAction *closeWindow_ = nullptr;
    QAction *showWelcome_ = nullptr;
    QAction *quit_ = nullptr;
    QMenu *windowMenu_ = nullptr;
};

} // namespace velkari
