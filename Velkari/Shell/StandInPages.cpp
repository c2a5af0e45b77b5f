/*
 * Builds the pages shown around sign-in: a loading page with a busy bar and a status line, and a
 * main page with a title, a summary of the signed-in user and their projects, and a sign-out
 * button. The summary rebuilds its whole list from the services whenever the user, the project
 * list, the connection states, the syncing set or a project's last sync time changes.
 */
#include "StandInPages.h"

#include <AuthManager.h>
#include <PrimaryButton.h>
#include <ProjectManager.h>
#include <SyncManager.h>
#include <Theme.h>

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace velkari {

namespace {

QLabel *plainLabel(const QString &text = {}, QWidget *parent = nullptr)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel *title(const QString &text)
{
    // The text is set as the accessible name as well.
    QLabel *label = plainLabel(text);
    label->setFont(Theme::font(TextStyle::largeTitle, QFont::Bold));
    label->setAccessibleName(text);
    return label;
}

} // namespace

LoadingPage::LoadingPage(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    auto *progress = new QProgressBar;
    // A range of 0 to 0 makes the bar a busy indicator with no value.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(200);
    progress->setAccessibleName(QStringLiteral("Loading"));
    status_ = plainLabel();
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->hide();
    layout->addStretch();
    layout->addWidget(progress, 0, Qt::AlignCenter);
    layout->addWidget(status_);
    layout->addStretch();
}

void LoadingPage::setStatus(const QString &text)
{
    status_->setText(text);
    status_->setAccessibleName(text);
    // An empty text hides the line, leaving the bar alone on the page.
    status_->setVisible(!text.isEmpty());
}

QString LoadingPage::status() const
{
    return status_->isVisible() ? status_->text() : QString();
}

SignedInSummary::SignedInSummary(const Services &services, QWidget *parent) : QWidget(parent), services_(services)
{
    auto *layout = new QVBoxLayout(this);
    user_ = plainLabel();
    list_ = new QListWidget;
    list_->setAccessibleName(QStringLiteral("Projects"));
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(user_);
    layout->addWidget(list_);
    // Each service may be absent: its signal is then left unconnected, and refresh reads a missing
    // service as empty.
    if (services_.authManager)
        connect(services_.authManager, &AuthManager::currentUserChanged, this, &SignedInSummary::refresh);
    if (services_.projectManager)
        connect(services_.projectManager, &ProjectManager::projectsChanged, this, &SignedInSummary::refresh);
    if (services_.syncManager) {
        connect(services_.syncManager, &SyncManager::connectionStatesChanged, this, &SignedInSummary::refresh);
        connect(services_.syncManager, &SyncManager::syncingProjectsChanged, this, &SignedInSummary::refresh);
    }
    // Fills the summary once here, since the signals only report later changes.
    refresh();
}

QString SignedInSummary::userText() const
{
    return user_->text();
}

QStringList SignedInSummary::rows() const
{
    QStringList rows;
    for (int i = 0; i < list_->count(); ++i)
        rows << list_->item(i)->text();
    return rows;
}

void SignedInSummary::refresh()
{
    const auto &user = services_.authManager ? services_.authManager->currentUser() : std::nullopt;
    // The display name wins over the username: displayName "Ana" with username "ana42" gives
    // "Signed in as Ana". With no user, or an empty name, the line reads "Not signed in".
    const QString who = user ? user->displayName.value_or(user->username) : QString();
    const QString text = who.isEmpty() ? QStringLiteral("Not signed in") : QStringLiteral("Signed in as ") + who;
    user_->setText(text);
    user_->setAccessibleName(text);

    // Drops the connections made by the previous refresh before rebuilding; otherwise each refresh
    // would add one more connection per project. Projects already deleted are skipped.
    for (const QPointer<Project> &project : std::as_const(watched_))
        if (project)
            disconnect(project, nullptr, this, nullptr);
    watched_.clear();
    list_->clear();
    if (!services_.projectManager)
        return;
    for (Project *project : services_.projectManager->projects()) {
        // Without a sync manager, every project shows as disconnected.
        const SyncHealth health =
            services_.syncManager ? services_.syncManager->health(project) : SyncHealth::disconnected;
        list_->addItem(project->name() + QStringLiteral(" — ") + Theme::healthStyle(health).label);
        // Kept so that the next refresh can disconnect it. The connection below is queued, so
        // refresh runs after the emission returns rather than removing the connection while it is
        // being delivered.
        watched_.append(project);
        // The last sync time turns "Waiting..." into "Up to Date".
        connect(project, &Project::lastSyncedAtChanged, this, &SignedInSummary::refresh, Qt::QueuedConnection);
    }
}

MainPage::MainPage(const Services &services, std::function<void()> signOut, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(title(QStringLiteral("Velkari")));
    layout->addWidget(new SignedInSummary(services));
    auto *button = new QPushButton(QStringLiteral("Sign Out"));
    // The lambda holds its own copy of signOut; what signing out does is left to whoever built the
    // page.
    connect(button, &QPushButton::clicked, this, [signOut] { signOut(); });
    layout->addWidget(button, 0, Qt::AlignRight);
}

} // namespace velkari
