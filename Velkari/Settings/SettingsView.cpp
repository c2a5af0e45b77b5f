/*
 * Builds the settings screen as a scroll area of sections and keeps it in step with the services
 * it was given. The constructor lays out every card, then connects refreshAccount to user changes
 * from the auth client and the project manager. Through those connections the account card, the
 * danger zone and any deletion in progress follow whoever is signed in. The sync folder path is
 * read again on each show the program makes, and the reset button follows QSettings. Sign-out and
 * account deletion run as coroutines that hold QPointers, because the view can be destroyed while
 * they wait.
 */
#include "SettingsView.h"

#include "AccountText.h"
#include "AppConfig.h"
#include "AuthManager.h"
#include "Card.h"
#include "ConsoleOutput.h"
#include "ErrorDescription.h"
#include "FolderPicker.h"
#include "Icons.h"
#include "KeyboardRules.h"
#include "Labels.h"
#include "LaunchAtLogin.h"
#include "LoginView.h"
#include "ProjectManager.h"
#include "ReconnectPlanner.h"
#include "ToggleSwitch.h"
#include "VelkariAPIClient.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QShowEvent>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace velkari {

namespace {

// The avatar of the account card: a tinted circle with the initials, or with a person symbol when nobody is
// signed in.
class AccountAvatar : public QWidget
{
public:
    // The fixed 48 by 48 size is what paintEvent's numbers assume: the 22-pixel symbol at offset
    // 13 leaves 13 pixels on each side (13 + 22 + 13 = 48).
    explicit AccountAvatar(QWidget *parent = nullptr) : QWidget(parent) { setFixedSize(48, 48); }

    // The initials also become the accessible name, so assistive tools read them; initials() hands
    // back this same string for SettingsView::accountInitials.
    void setInitials(const QString &initials)
    {
        initials_ = initials;
        setAccessibleName(initials);
        update();
    }
    QString initials() const { return initials_; }
    void setSignedOut(bool signedOut)
    {
        signedOut_ = signedOut;
        update();
    }

protected:
    // The fill is the colour's own alpha scaled down: 0.15 of secondary when signed out, 0.2 of
    // accent otherwise, so an opaque accent paints at alpha 0.2. The signed-out branch returns
    // before the text, so initials are never drawn over the symbol.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Theme::color(signedOut_ ? SemanticColor::secondary : SemanticColor::accent, palette());
        fill.setAlphaF(fill.alphaF() * (signedOut_ ? 0.15 : 0.2));
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(rect());
        if (signedOut_) {
            // Rendered at the device pixel ratio and drawn from its full pixel rect into a 22 by
            // 22 logical rect, so it stays sharp on high-density screens.
            const QPixmap symbol =
                Icons::pixmap(QStringLiteral("person.crop.circle"), 22,
                              Theme::color(SemanticColor::secondary, palette()), devicePixelRatioF());
            painter.drawPixmap(QRectF(13, 13, 22, 22), symbol, QRectF(symbol.rect()));
            return;
        }
        QFont font = this->font();
        font.setPixelSize(18);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        painter.setPen(Theme::color(SemanticColor::accent, palette()));
        painter.drawText(rect(), Qt::AlignCenter, initials_);
    }

private:
    QString initials_;
    bool signedOut_ = false;
};

// The accessible name is the button's label, set once; a later setText does not change it.
QPushButton *smallButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setAccessibleName(text);
    return button;
}

// Puts the heading above the card and reparents the card into the block, so cards created without
// a parent are owned from here on. The colour is only for the heading, which the danger zone makes
// red.
QWidget *section(const QString &heading, QWidget *card, QWidget *parent, SemanticColor color = SemanticColor::primary)
{
    auto *block = new QWidget(parent);
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(makeLabel(heading, TextStyle::headline, color, QFont::DemiBold, block));
    card->setParent(block);
    layout->addWidget(card);
    return block;
}

// Keeps the size of the given text style but asks for the generic monospace family; the style hint
// lets font matching fall back to any fixed-pitch font.
QFont monospaced(TextStyle style)
{
    QFont font = Theme::font(style);
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}

// A LaunchAtLoginError supplies its own description, which names the path that failed; every other
// exception goes through describeError.
QString failureText(const std::exception &error)
{
    if (const auto *e = dynamic_cast<const LaunchAtLoginError *>(&error))
        return e->description();
    return describeError(error);
}

} // namespace

SettingsView::SettingsView(const Services &services, QWidget *parent) : QWidget(parent), services_(services)
{
    setWindowTitle(tr("Settings"));
    if (services_.authManager)
        client_ = services_.authManager->clerk();
    // Read from disk before the switch exists, so the switch starts at the real state.
    launchAtLogin_ = LaunchAtLogin::isEnabled();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The page's title where a project's detail has its own: in the bar above the page, over a hairline.
    auto *title = makeLabel(tr("Settings"), TextStyle::headline, SemanticColor::primary, QFont::DemiBold, this);
    title->setContentsMargins(12, 8, 12, 8);
    outer->addWidget(title);
    auto *rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    QPalette rulePalette = rule->palette();
    rulePalette.setColor(QPalette::WindowText, Theme::color(SemanticColor::separator, rulePalette));
    rule->setPalette(rulePalette);
    outer->addWidget(rule);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *content = new QWidget(scroll);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(24);
    scroll->setWidget(content);

    // Account.
    auto *accountCard = new Card;
    auto *accountLayout = new QVBoxLayout(accountCard);
    accountLayout->setContentsMargins(0, 0, 0, 0);
    // Page 0 is the signed-in row and page 1 the signed-out row; the order of the addWidget calls
    // below fixes these indices for refreshAccount and showsSignedInAccount.
    accountCard_ = new QStackedWidget(accountCard);
    accountLayout->addWidget(accountCard_);

    signedInRow_ = new QWidget(accountCard_);
    {
        auto *row = new QHBoxLayout(signedInRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        avatar_ = new AccountAvatar(signedInRow_);
        row->addWidget(avatar_);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        name_ = makeLabel({}, TextStyle::callout, SemanticColor::primary, QFont::Medium, signedInRow_);
        userName_ = makeLabel({}, TextStyle::caption, SemanticColor::secondary, QFont::Normal, signedInRow_);
        texts->addWidget(name_);
        texts->addWidget(userName_);
        row->addLayout(texts);
        row->addStretch(1);
        signOut_ = smallButton(tr("Sign Out"), signedInRow_);
        connect(signOut_, &QPushButton::clicked, this, [this] { signOut(); });
        row->addWidget(signOut_);
    }
    auto *signedOutRow = new QWidget(accountCard_);
    {
        auto *row = new QHBoxLayout(signedOutRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        auto *avatar = new AccountAvatar(signedOutRow);
        // The words beside it say that nobody is signed in; the person symbol only decorates them.
        avatar->setSignedOut(true);
        row->addWidget(avatar);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(
            makeLabel(tr("Not signed in"), TextStyle::callout, SemanticColor::primary, QFont::Medium, signedOutRow));
        texts->addWidget(makeLabel(tr("Sign in to sync projects across devices."), TextStyle::caption,
                                   SemanticColor::secondary, QFont::Normal, signedOutRow));
        row->addLayout(texts);
        row->addStretch(1);
        signIn_ = smallButton(tr("Sign In"), signedOutRow);
        signIn_->setDefault(true);
        QPalette palette = signIn_->palette();
        palette.setColor(QPalette::Button, Theme::color(SemanticColor::accent, palette));
        palette.setColor(QPalette::ButtonText, Qt::white);
        signIn_->setPalette(palette);
        connect(signIn_, &QPushButton::clicked, this, &SettingsView::showLoginSheet);
        row->addWidget(signIn_);
    }
    accountCard_->addWidget(signedInRow_);
    accountCard_->addWidget(signedOutRow);
    layout->addWidget(section(tr("Account"), accountCard, content));

    // Launch at login.
    auto *launchCard = new Card(content);
    {
        auto *row = new QHBoxLayout(launchCard);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(
            makeLabel(tr("Launch at Login"), TextStyle::callout, SemanticColor::primary, QFont::Normal, launchCard));
        row->addStretch(1);
        launchSwitch_ = new ToggleSwitch(launchCard);
        launchSwitch_->setAccessibleName(tr("Launch at Login"));
        // Set before the toggled connection below exists, so the starting state read from disk is
        // not written back.
        launchSwitch_->setChecked(launchAtLogin_);
        // Every change, the person's or the code's after a failure, goes to the login item.
        connect(launchSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
            // Stored before the write; after a failed write the switch is reset, and when that
            // changes it this same lambda runs again and stores the actual state.
            launchAtLogin_ = on;
            setLaunchAtLogin(on);
        });
        row->addWidget(launchSwitch_);
    }
    layout->addWidget(launchCard);

    // Storage.
    auto *storageCard = new Card;
    {
        auto *column = new QVBoxLayout(storageCard);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        auto *row = new QHBoxLayout;
        row->addWidget(makeLabel(tr("Default Sync Folder"), TextStyle::callout, SemanticColor::secondary, QFont::Normal,
                                 storageCard));
        row->addStretch(1);
        // Plain text keeps characters in a path from being read as markup; the 260 maximum width
        // matches the width the path is elided to in refreshSyncFolderPath.
        folderLabel_ = new QLabel(storageCard);
        folderLabel_->setTextFormat(Qt::PlainText);
        folderLabel_->setFont(monospaced(TextStyle::callout));
        folderLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        folderLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        folderLabel_->setMaximumWidth(260);
        row->addWidget(folderLabel_);
        column->addLayout(row);
        column->addWidget(makeLabel(tr("New projects from invites will be saved here."), TextStyle::caption,
                                    SemanticColor::tertiary, QFont::Normal, storageCard));
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        changeFolder_ = smallButton(tr("Change..."), storageCard);
        connect(changeFolder_, &QPushButton::clicked, this, &SettingsView::changeDefaultFolder);
        resetFolder_ = smallButton(tr("Reset to Default"), storageCard);
        connect(resetFolder_, &QPushButton::clicked, this, &SettingsView::resetDefaultFolder);
        buttons->addWidget(changeFolder_);
        buttons->addWidget(resetFolder_);
        buttons->addStretch(1);
        column->addLayout(buttons);
    }
    layout->addWidget(section(tr("Storage"), storageCard, content));

    // Server.
    auto *serverCard = new Card;
    {
        auto *row = new QHBoxLayout(serverCard);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(
            makeLabel(tr("Default Server"), TextStyle::callout, SemanticColor::secondary, QFont::Normal, serverCard));
        row->addStretch(1);
        // Built once from the configuration; nothing in this view updates it later.
        auto *url = makeLabel(serverURL(), TextStyle::callout, SemanticColor::primary, QFont::Normal, serverCard);
        url->setFont(monospaced(TextStyle::callout));
        url->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(url);
    }
    layout->addWidget(section(tr("Server"), serverCard, content));

    // Danger zone.
    auto *dangerCard = new Card;
    {
        auto *column = new QVBoxLayout(dangerCard);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        auto *warning = makeLabel(tr("Permanently delete your account and all associated data. This cannot be undone."),
                                  TextStyle::caption, SemanticColor::secondary, QFont::Normal, dangerCard);
        warning->setWordWrap(true);
        column->addWidget(warning);
        delete_ = smallButton(tr("Delete Account..."), dangerCard);
        QPalette palette = delete_->palette();
        palette.setColor(QPalette::ButtonText, Theme::color(SemanticColor::red, palette));
        delete_->setPalette(palette);
        // The busy bar sits inside the delete button itself. A 0 to 0 range makes it an
        // indeterminate bar. It stays hidden until setDeleting(true), which widens the button to
        // 120 + 12: the bar plus the 6-pixel margins on either side.
        auto *progressLayout = new QHBoxLayout(delete_);
        progressLayout->setContentsMargins(6, 0, 6, 0);
        auto *progress = new QProgressBar(delete_);
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(120, 8);
        progressLayout->addWidget(progress, 0, Qt::AlignCenter);
        deleteProgress_ = progress;
        deleteProgress_->hide();
        connect(delete_, &QPushButton::clicked, this, &SettingsView::confirmDeleteAccount);
        column->addWidget(delete_, 0, Qt::AlignLeft);
    }
    // Kept so refreshAccount can hide the whole section, heading included, while nobody is signed
    // in.
    dangerZone_ = section(tr("Danger Zone"), dangerCard, content, SemanticColor::red);
    layout->addWidget(dangerZone_);
    layout->addStretch(1);

    // Either source can report a change of user. The calls that follow set the first state; the
    // folder path itself waits for showEvent.
    if (client_)
        connect(client_, &AuthClient::currentUserChanged, this, &SettingsView::refreshAccount);
    if (services_.projectManager)
        connect(services_.projectManager, &ProjectManager::currentUserIdChanged, this, &SettingsView::refreshAccount);
    refreshAccount();
    refreshStorageButtons();
}

SettingsView::~SettingsView() = default;

QString SettingsView::serverURL() const
{
    return AppConfig::current().defaultServerURL();
}

// Spontaneous show events come from the window system; only a show the program asks for re-reads
// the folder path, so a folder changed elsewhere appears when the page is shown again.
void SettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        refreshSyncFolderPath();
}

// Any change of user id ends the deletion state, whether it is sign-in, sign-out or another
// account; nullopt counts as an id here. For example, a failure alert open for one account is
// closed when a different account is reported. A new name for the same account leaves it alone.
void SettingsView::refreshAccount()
{
    const std::optional<AuthUserRecord> user = client_ ? client_->currentUser() : std::nullopt;
    const std::optional<QString> userId = user ? std::optional(user->id) : std::nullopt;
    if (userId != accountUserId_) {
        accountUserId_ = userId;
        endAccountDeletion();
    }
    accountCard_->setCurrentIndex(user ? 0 : 1);
    dangerZone_->setVisible(user.has_value());
    if (!user)
        return;
    static_cast<AccountAvatar *>(avatar_)->setInitials(settingsUserInitials(*user));
    name_->setText(settingsUserDisplayName(*user));
    // With no user name the line is emptied and hidden, and accountUserNameLine then returns an
    // empty string.
    userName_->setText(user->username ? tr("@") + *user->username : QString());
    userName_->setVisible(user->username.has_value());
}

bool SettingsView::showsSignedInAccount() const
{
    return accountCard_->currentIndex() == 0;
}

QString SettingsView::accountInitials() const
{
    return static_cast<AccountAvatar *>(avatar_)->initials();
}

QString SettingsView::accountName() const
{
    return name_->text();
}

// isHidden reflects the explicit hide in refreshAccount even while the view itself is not on
// screen, where isVisible would be false for every label.
QString SettingsView::accountUserNameLine() const
{
    return userName_->isHidden() ? QString() : userName_->text();
}

void SettingsView::refreshStorageButtons()
{
    // The reset button appears only when a project manager exists and a folder has been stored
    // under its key, that is, after a change from the default.
    resetFolder_->setVisible(services_.projectManager &&
                             QSettings().contains(QLatin1String(ProjectManager::defaultSyncFolderKey)));
}

// The stored path is the abbreviated one. The label gets a copy elided in the middle to 260
// pixels, while the tooltip and accessible name carry the whole path. With no project manager the
// label keeps whatever text it had.
void SettingsView::refreshSyncFolderPath()
{
    refreshStorageButtons();
    if (!services_.projectManager)
        return;
    syncFolderPath_ = abbreviatedPath(services_.projectManager->defaultSyncFolderURL().toLocalFile(), QDir::homePath());
    folderLabel_->setText(folderLabel_->fontMetrics().elidedText(syncFolderPath_, Qt::ElideMiddle, 260));
    folderLabel_->setToolTip(syncFolderPath_);
    folderLabel_->setAccessibleName(syncFolderPath_);
}

namespace {

// Signs out through `auth`. The session is forgotten on this computer even when the server is not reached; then the
// person learns it through `view`'s notice, `lead` followed by the reason.
QCoro::Task<> signOutTelling(QPointer<AuthManager> auth, QPointer<SettingsView> view, QString lead)
{
    if (!auth)
        co_return;
    try {
        co_await auth->signOut();
    } catch (const std::exception &error) {
        const QString text = describeError(error);
        writeOutputLine(QStringLiteral("Sign out error: ") + text);
        if (view)
            emit view->notice(lead + text);
    }
}

} // namespace

// The view converts to a QPointer here, so signOutTelling never touches a destroyed view.
QCoro::Task<> SettingsView::signOut()
{
    co_await signOutTelling(services_.authManager, this,
                            tr("Signed out on this computer, but the server could not be told: "));
}

// A failure is only logged to the console output; no alert is shown, and the switch going back is
// the person's only sign of it.
void SettingsView::setLaunchAtLogin(bool enabled)
{
    try {
        LaunchAtLogin::setEnabled(enabled, QCoreApplication::applicationFilePath());
    } catch (const std::exception &error) {
        writeOutputLine(QStringLiteral("Launch at login error: ") + failureText(error));
        // The switch shows what is really set; moving it runs this once more with that value.
        launchSwitch_->setChecked(LaunchAtLogin::isEnabled());
    }
}

// Self is checked after chooseFolder returns in case the view was destroyed during the call; a
// cancelled picker gives no value and changes nothing. When the project manager refuses the
// folder, the error is logged and the old path stays on screen.
void SettingsView::changeDefaultFolder()
{
    if (!services_.folderPicker)
        return;
    FolderPanelOptions options;
    options.title = tr("Choose Default Sync Folder");
    options.canCreateDirectories = true;
    const QPointer<SettingsView> self(this);
    const auto chosen = services_.folderPicker->chooseFolder(window(), options);
    if (!self || !chosen)
        return;
    if (services_.projectManager) {
        try {
            services_.projectManager->setDefaultSyncFolder(QUrl::fromLocalFile(*chosen));
        } catch (const std::exception &error) {
            writeOutputLine(QStringLiteral("Failed to set sync folder: ") + failureText(error));
            return;
        }
    }
    refreshSyncFolderPath();
}

// Removing the key hides the reset button on the refresh; the path shown is then whatever
// defaultSyncFolderURL returns without the key.
void SettingsView::resetDefaultFolder()
{
    if (services_.projectManager)
        QSettings().remove(QLatin1String(ProjectManager::defaultSyncFolderKey));
    refreshSyncFolderPath();
}

// Only one sheet at a time: loginSheet_ is a QPointer, and it becomes null once the sheet deletes
// itself on close, which lets a later click open a new one. open() shows the sheet window-modally
// and returns at once; the LoginView's dismissed signal closes it.
void SettingsView::showLoginSheet()
{
    if (loginSheet_) {
        loginSheet_->raise();
        return;
    }
    auto *sheet = new QDialog(this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(tr("Sign In"));
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *login = new LoginView(services_, LoginView::Presentation::sheet, sheet);
    layout->addWidget(login);
    connect(login, &LoginView::dismissed, sheet, &QDialog::close);
    loginSheet_ = sheet;
    sheet->open();
}

// A second click while the confirmation is open does nothing. Only the destructive button starts
// deleteAccount; Cancel just closes the alert, and the alert deletes itself.
void SettingsView::confirmDeleteAccount()
{
    if (deleteConfirmation_)
        return;
    auto *alert = new QMessageBox(QMessageBox::Warning, tr("Delete Account"),
                                  tr("This will permanently delete your account, all your projects, and remove you "
                                     "from shared projects. This action cannot be undone."),
                                  QMessageBox::NoButton, this);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *cancel = alert->addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *confirm = alert->addButton(tr("Delete Account"), QMessageBox::DestructiveRole);
    setUpDestructiveChoice(alert, cancel, confirm);
    connect(confirm, &QPushButton::clicked, this, [this] { deleteAccount(); });
    deleteConfirmation_ = alert;
    alert->open();
}

// Rejecting the confirmation closes and deletes it; clearing the error closes any failure alert
// that is still open.
void SettingsView::endAccountDeletion()
{
    if (deleteConfirmation_)
        deleteConfirmation_->reject();
    setDeleting(false);
    setDeleteError(std::nullopt);
}

// While deleting, the text is emptied so only the busy bar shows in the disabled button. A minimum
// width of 0 afterwards lets the label size the button again.
void SettingsView::setDeleting(bool deleting)
{
    isDeletingAccount_ = deleting;
    delete_->setEnabled(!deleting);
    delete_->setText(deleting ? QString() : tr("Delete Account..."));
    delete_->setMinimumWidth(deleting ? 120 + 12 : 0);
    deleteProgress_->setVisible(deleting);
}

// Nullopt only closes the current failure alert. A message opens a new alert as plain text, so
// server wording is never read as markup. When the person dismisses it, deleteError_ is cleared
// again, so deleteError() reports nothing once the alert is gone.
void SettingsView::setDeleteError(std::optional<QString> error)
{
    deleteError_ = std::move(error);
    if (!deleteError_) {
        if (deleteFailed_)
            deleteFailed_->close();
        return;
    }
    auto *alert =
        new QMessageBox(QMessageBox::Warning, tr("Delete Failed"), *deleteError_, QMessageBox::NoButton, this);
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->addButton(tr("OK"), QMessageBox::RejectRole);
    connect(alert, &QDialog::finished, this, [this] { deleteError_.reset(); });
    deleteFailed_ = alert;
    alert->open();
}

// Self and auth are captured before the first await; after it the view is reached only through
// self. With no API client the person still gets an error and nothing is sent. After a successful
// delete the busy state is left on; endAccountDeletion clears it when refreshAccount sees a
// different user.
QCoro::Task<> SettingsView::deleteAccount()
{
    const QPointer<SettingsView> self(this);
    const QPointer<AuthManager> auth = services_.authManager;
    if (!auth)
        co_return;
    // current() can be empty before a connection to the server exists.
    const std::shared_ptr<VelkariAPIClient> client = services_.apiClient ? services_.apiClient->current() : nullptr;
    if (!client) {
        // The person confirmed: saying nothing would read as if the account were gone.
        setDeleteError(tr("Failed to delete account: ") +
                       tr("Velkari is not connected to the server yet. Nothing was deleted; try again in a moment."));
        co_return;
    }
    setDeleting(true);
    try {
        co_await client->performDelete(QStringLiteral("/api/users/me"));
    } catch (const std::exception &error) {
        if (self) {
            self->setDeleting(false);
            self->setDeleteError(tr("Failed to delete account: ") + describeError(error));
        }
        co_return;
    }
    // The account is gone whatever the sign-out answers: this is a deletion, not a failure.
    co_await signOutTelling(auth, self,
                            tr("Your account was deleted. Signed out on this computer, but the server could not "
                               "be told: "));
}

} // namespace velkari
