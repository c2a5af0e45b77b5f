#include "MainWindow.h"

#include <WrappingLabel.h>

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velkari {

namespace {

// Banners carry names from others (a project's, a server's reason): they wrap inside a long word rather than
// widen the window.
QLabel *bannerLabel(const QString &style, int margin)
{
    auto *label = new WrappingLabel;
    label->setStyleSheet(style);
    label->setContentsMargins(margin, margin, margin, margin);
    return label;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Velkari"));
    resize(900, 600);

    QMenu *app = menuBar()->addMenu(QStringLiteral("Velkari"));
    settings_ = app->addAction(QStringLiteral("Settings..."));
    // The platform's own Preferences sequence is empty on most Linux desktops.
    settings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    app->addSeparator();
    quit_ = app->addAction(QStringLiteral("Quit Velkari"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    windowMenu_ = menuBar()->addMenu(QStringLiteral("Window"));
    closeWindow_ = windowMenu_->addAction(QStringLiteral("Close Window"));
    // Ctrl+W, and Ctrl+F4 where the platform adds it; the window goes as by its close button (to the tray if any).
    closeWindow_->setShortcuts(QKeySequence::Close);
    connect(closeWindow_, &QAction::triggered, this, &QWidget::close);
    windowMenu_->addSeparator();
    showWelcome_ = windowMenu_->addAction(QStringLiteral("Show Welcome"));
    connect(quit_, &QAction::triggered, this, &MainWindow::quitRequested);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    warning_ = bannerLabel(QStringLiteral("background: #fff4ce; color: #5c4400"), 8);
    warning_->hide();
    layout->addWidget(warning_);

    noticeRow_ = new QWidget;
    noticeRow_->setStyleSheet(QStringLiteral("background: #e8f0fe"));
    auto *noticeLayout = new QHBoxLayout(noticeRow_);
    noticeLayout->setContentsMargins(8, 4, 8, 4);
    notice_ = bannerLabel(QStringLiteral("color: #1d3b6b"), 0);
    auto *dismiss = new QPushButton(QStringLiteral("Dismiss"));
    connect(dismiss, &QPushButton::clicked, this, [this] { setNotice({}); });
    noticeLayout->addWidget(notice_, 1);
    noticeLayout->addWidget(dismiss);
    noticeRow_->hide();
    layout->addWidget(noticeRow_);

    stack_ = new QStackedWidget;
    layout->addWidget(stack_, 1);
    setCentralWidget(central);
}

void MainWindow::setPage(QWidget *page)
{
    if (stack_->indexOf(page) < 0)
        stack_->addWidget(page);
    stack_->setCurrentWidget(page);
}

QWidget *MainWindow::page() const
{
    return stack_->currentWidget();
}

void MainWindow::discardPage(QWidget *page)
{
    if (!page)
        return;
    stack_->removeWidget(page);
    page->hide();
    // Its sheets and alerts are windows of their own: hiding the page leaves them on screen until the deletion.
    for (QWidget *child : page->findChildren<QWidget *>())
        if (child->isWindow())
            child->hide();
    page->deleteLater();
}

void MainWindow::setWarning(const QString &text)
{
    warning_->setText(text);
    warning_->setAccessibleName(text);
    warning_->setVisible(!text.isEmpty());
}

QString MainWindow::warning() const
{
    return warning_->isHidden() ? QString() : warning_->text();
}

void MainWindow::setNotice(const QString &text)
{
    notice_->setText(text);
    notice_->setAccessibleName(text);
    noticeRow_->setVisible(!text.isEmpty());
}

QString MainWindow::notice() const
{
    return noticeRow_->isHidden() ? QString() : notice_->text();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (keepsRunningWhenClosed && keepsRunningWhenClosed()) {
        event->accept();
        return;
    }
    // Nothing would be left on screen to bring the app back: closing the window ends it.
    event->ignore();
    emit quitRequested();
}

} // namespace velkari
