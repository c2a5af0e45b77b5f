#include "StandInPages.h"

#include <AuthManager.h>
#include <PasswordAuthFlowManager.h>
#include <ProjectManager.h>
#include <SyncManager.h>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

namespace velkari {

QString healthLabel(SyncHealth health)
{
    switch (health) {
    case SyncHealth::upToDate:
        return QStringLiteral("Up to Date");
    case SyncHealth::syncing:
        return QStringLiteral("Syncing...");
    case SyncHealth::disconnected:
        return QStringLiteral("Disconnected");
    case SyncHealth::connecting:
        return QStringLiteral("Connecting...");
    case SyncHealth::waiting:
        return QStringLiteral("Waiting...");
    }
    return {};
}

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
    QLabel *label = plainLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    label->setFont(font);
    label->setAccessibleName(text);
    return label;
}

QLineEdit *field(const QString &name, QLineEdit::EchoMode mode = QLineEdit::Normal)
{
    auto *edit = new QLineEdit;
    edit->setPlaceholderText(name);
    edit->setAccessibleName(name);
    edit->setEchoMode(mode);
    return edit;
}

} // namespace

LoadingPage::LoadingPage(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    auto *progress = new QProgressBar;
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
    status_->setVisible(!text.isEmpty());
}

QString LoadingPage::status() const
{
    return status_->isVisible() ? status_->text() : QString();
}

SignInForm::SignInForm(const Services &services, QWidget *parent)
    : QWidget(parent), services_(services),
      flow_(std::make_unique<PasswordAuthFlowManager>(services.authManager ? services.authManager->clerk() : nullptr))
{
    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(title(QStringLiteral("Welcome Back")), 0, Qt::AlignCenter);
    layout->addWidget(plainLabel(QStringLiteral("Sign in to sync your projects across devices.")), 0, Qt::AlignCenter);
    auto *form = new QWidget;
    form->setMaximumWidth(360);
    auto *fields = new QVBoxLayout(form);
    email_ = field(QStringLiteral("Email"));
    password_ = field(QStringLiteral("Password"), QLineEdit::Password);
    firstName_ = field(QStringLiteral("First Name"));
    lastName_ = field(QStringLiteral("Last Name"));
    for (QLineEdit *edit : {email_, password_, firstName_, lastName_})
        fields->addWidget(edit);
    error_ = plainLabel();
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #d70015"));
    error_->hide();
    fields->addWidget(error_);
    auto *buttons = new QHBoxLayout;
    signIn_ = new QPushButton(QStringLiteral("Sign In"));
    createAccount_ = new QPushButton(QStringLiteral("Create Account"));
    signIn_->setDefault(true);
    buttons->addWidget(signIn_);
    buttons->addWidget(createAccount_);
    fields->addLayout(buttons);
    layout->addWidget(form, 0, Qt::AlignCenter);
    layout->addStretch();

    connect(signIn_, &QPushButton::clicked, this, [this] { run(false); });
    connect(createAccount_, &QPushButton::clicked, this, [this] { run(true); });
    connect(password_, &QLineEdit::returnPressed, this, [this] {
        if (!flow_->isLoading())
            run(false);
    });
}

SignInForm::~SignInForm() = default;

void SignInForm::run(bool createAccount)
{
    if (flow_->isLoading())
        return;
    flow_->setEmail(email_->text());
    flow_->setPassword(password_->text());
    flow_->setFirstName(firstName_->text());
    flow_->setLastName(lastName_->text());
    signIn_->setEnabled(false);
    createAccount_->setEnabled(false);
    error_->hide();
    const QPointer<SignInForm> self(this);
    auto task = [](QPointer<SignInForm> self, bool createAccount) -> QCoro::Task<> {
        PasswordAuthFlowManager *flow = self->flow_.get();
        const bool ok = createAccount
                            ? co_await flow->signUp(self->services_.authManager ? self->services_.authManager->clerk()
                                                                                : AuthClient::shared())
                            : co_await flow->signIn();
        if (!self)
            co_return;
        self->signIn_->setEnabled(true);
        self->createAccount_->setEnabled(true);
        if (ok) {
            if (self->services_.authManager)
                self->services_.authManager->refreshAuthState();
            co_return;
        }
        const QString text = self->flow_->error().value_or(QString());
        self->error_->setText(text);
        self->error_->setAccessibleName(text);
        self->error_->setVisible(!text.isEmpty());
    };
    task(self, createAccount);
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
    if (services_.authManager)
        connect(services_.authManager, &AuthManager::currentUserChanged, this, &SignedInSummary::refresh);
    if (services_.projectManager)
        connect(services_.projectManager, &ProjectManager::projectsChanged, this, &SignedInSummary::refresh);
    if (services_.syncManager) {
        connect(services_.syncManager, &SyncManager::connectionStatesChanged, this, &SignedInSummary::refresh);
        connect(services_.syncManager, &SyncManager::syncingProjectsChanged, this, &SignedInSummary::refresh);
    }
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
    const QString who = user ? user->displayName.value_or(user->username) : QString();
    const QString text = who.isEmpty() ? QStringLiteral("Not signed in") : QStringLiteral("Signed in as ") + who;
    user_->setText(text);
    user_->setAccessibleName(text);

    for (const QPointer<Project> &project : std::as_const(watched_))
        if (project)
            disconnect(project, nullptr, this, nullptr);
    watched_.clear();
    list_->clear();
    if (!services_.projectManager)
        return;
    for (Project *project : services_.projectManager->projects()) {
        const SyncHealth health =
            services_.syncManager ? services_.syncManager->health(project) : SyncHealth::disconnected;
        list_->addItem(project->name() + QStringLiteral(" — ") + healthLabel(health));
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
    connect(button, &QPushButton::clicked, this, [signOut] { signOut(); });
    layout->addWidget(button, 0, Qt::AlignRight);
}

OnboardingPage::OnboardingPage(const Services &services, QWidget *signInView, std::function<void()> finish,
                               QWidget *parent)
    : QWidget(parent), services_(services), signIn_(signInView)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(title(QStringLiteral("Welcome to Velkari")), 0, Qt::AlignCenter);
    layout->addWidget(plainLabel(QStringLiteral("Real-time file sync for creative collaboration.")), 0,
                      Qt::AlignCenter);
    layout->addWidget(signIn_, 1);
    summary_ = new SignedInSummary(services);
    layout->addWidget(summary_, 1);
    auto *button = new QPushButton(QStringLiteral("Open Velkari"));
    connect(button, &QPushButton::clicked, this, [finish] { finish(); });
    layout->addWidget(button, 0, Qt::AlignCenter);
    if (services_.authManager)
        connect(services_.authManager, &AuthManager::currentUserChanged, this, &OnboardingPage::refresh);
    refresh();
}

void OnboardingPage::refresh()
{
    const bool signedIn = services_.authManager && services_.authManager->currentUser().has_value();
    signIn_->setVisible(!signedIn);
    summary_->setVisible(signedIn);
}

} // namespace velkari
