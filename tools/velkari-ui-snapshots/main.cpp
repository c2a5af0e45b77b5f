// velkari-ui-snapshots [OUTPUT_DIR]: draws the sign-in view in its states, the main window and its sheets, the
// onboarding steps, the settings, the shared controls, the tray popup and the mini status panel into PNG files
// (offscreen unless a platform is chosen), so a developer can look at them at their real sizes.
#include "AddProjectSheet.h"
#include "AuthManager.h"
#include "AvatarCircle.h"
#include "Card.h"
#include "CloseButton.h"
#include "Collaborator.h"
#include "CollaboratorsCard.h"
#include "ConnectionStatusBadge.h"
#include "FakeAuthClient.h"
#include "FolderBookmark.h"
#include "Icons.h"
#include "InviteSheet.h"
#include "LoginView.h"
#include "MainContentView.h"
#include "MenuBarExtra.h"
#include "MenuBarView.h"
#include "MiniPlayerView.h"
#include "ModelContext.h"
#include "OnboardingReconnectStep.h"
#include "OnboardingSteps.h"
#include "PasswordAuthFlowManager.h"
#include "PresenceAvatarStack.h"
#include "PrimaryButton.h"
#include "Project.h"
#include "ProjectDetailView.h"
#include "ProjectManager.h"
#include "RemoveProjectSheet.h"
#include "SettingsView.h"
#include "SidebarView.h"
#include "SyncManager.h"
#include "TextFields.h"
#include "Theme.h"
#include "VelkariAPIClient.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVBoxLayout>

using namespace velkari;

namespace {

// Set once in main from the first argument, or the working directory when none is given; save and
// saveAt put every PNG here.
QString outputDir;
// Added to every file name: the pictures are drawn once in the light palette and once in a dark one.
QString suffix;

// Grabs the widget into a PNG named name plus suffix in outputDir. With adjust true the widget
// first shrinks or grows to its size hint; callers pass false when they resized the view
// themselves or want the sheet kept at its current size. A failed write is reported on stderr and
// the run goes on; a written file's path goes to stdout.
void save(QWidget &widget, const QString &name, bool adjust = true)
{
    // Sized before show, so the first layout pass and the grab happen at the hinted size.
    if (adjust)
        widget.adjustSize();
    // Showing and then running the event loop once lets layouts settle and pending paints run
    // before grab renders the widget. This also works under the offscreen platform.
    widget.show();
    QApplication::processEvents();
    // For example, "controls" during the dark pass becomes "controls-dark.png" in outputDir.
    const QString path = QDir(outputDir).filePath(name + suffix + QStringLiteral(".png"));
    if (!widget.grab().save(path))
        QTextStream(stderr) << "could not write " << path << "\n";
    else
        QTextStream(stdout) << path << "\n";
    // Hidden again so the next view does not draw over this one. The widget itself is still owned
    // by the caller's scope.
    widget.hide();
}

// A view that fills the window it is given, drawn at that size.
void saveAt(QWidget &widget, const QString &name, QSize size)
{
    // Resized rather than adjusted, because these views take whatever size their window gives them
    // instead of reporting a useful size hint.
    widget.resize(size);
    widget.show();
    QApplication::processEvents();
    const QString path = QDir(outputDir).filePath(name + suffix + QStringLiteral(".png"));
    if (!widget.grab().save(path))
        QTextStream(stderr) << "could not write " << path << "\n";
    else
        QTextStream(stdout) << path << "\n";
    widget.hide();
}

// Lets animations reach their end before a picture is taken.
void settle(int milliseconds)
{
    // Keeps handling events until the given time has passed, each pass running for at most 10 ms.
    // Timers that drive transitions can fire while the loop waits; settle(400) waits about four
    // tenths of a second.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Returns a label with no parent; it becomes a child of whichever widget gets the layout it is
// added to.
QLabel *caption(const QString &text)
{
    auto *label = new QLabel(text);
    // Plain text, so names containing markup are shown literally and not rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(TextStyle::caption));
    return label;
}

// displayName repeats the initials. lastEditAt is set only when a time is given, and peers without
// one keep the field's default. For example, peer(2, "BK", 300) edited five minutes before the
// current UTC time.
PresencePeer peer(quint32 id, const QString &initials, std::optional<int> editedSecondsAgo)
{
    PresencePeer result;
    result.clientID = id;
    result.initials = initials;
    result.displayName = initials;
    if (editedSecondsAgo)
        result.lastEditAt = QDateTime::currentDateTimeUtc().addSecs(-*editedSecondsAgo);
    return result;
}

void loginViews()
{
    // Default-constructed, so the login views are built with no services attached.
    Services none;
    {
        LoginView view(none);
        save(view, QStringLiteral("login-sign-in"));
    }
    {
        LoginView view(none);
        view.flowManager()->setEmail(QStringLiteral("ada@example.com"));
        view.flowManager()->setPassword(QStringLiteral("secret"));
        // Shown before the error is set, and then given 400 ms, so whatever the error display
        // starts can finish before the picture is taken.
        view.show();
        view.flowManager()->setError(QStringLiteral("Password is incorrect. Try again, or use another method."));
        settle(400);
        save(view, QStringLiteral("login-sign-in-error"));
    }
    {
        LoginView view(none);
        view.selectMode(LoginMode::createAccount);
        view.flowManager()->setFirstName(QStringLiteral("Ada"));
        save(view, QStringLiteral("login-create-account"));
    }
    {
        // Same flow as above, drawn in its sheet presentation with loading turned on and given 150
        // ms to settle.
        LoginView view(none, LoginView::Presentation::sheet);
        view.flowManager()->setEmail(QStringLiteral("ada@example.com"));
        view.flowManager()->setPassword(QStringLiteral("secret"));
        view.flowManager()->setIsLoading(true);
        view.show();
        settle(150);
        save(view, QStringLiteral("login-sheet-loading"));
    }
}

// Builds one page as a grid, with a caption in column 0 and its samples in column 1. Row is
// advanced after each sample row is placed, so the rows stack in source order.
void controls()
{
    QWidget page;
    auto *grid = new QGridLayout(&page);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    int row = 0;

    auto *avatars = new QHBoxLayout;
    // Three sizes times three presence states gives nine avatars. Two more follow at size 40:
    // non-Latin initials, and a six-letter string that is longer than initials usually are.
    for (const qreal size : {20.0, 28.0, 40.0}) {
        avatars->addWidget(new AvatarCircle(QStringLiteral("AL"), Presence::active, size));
        avatars->addWidget(new AvatarCircle(QStringLiteral("BK"), Presence::connected, size));
        avatars->addWidget(new AvatarCircle(QStringLiteral("CM"), Presence::offline, size));
    }
    avatars->addWidget(new AvatarCircle(QStringLiteral("Ωж"), Presence::active, 40));
    avatars->addWidget(new AvatarCircle(QStringLiteral("ZZZZZZ"), Presence::connected, 40));
    avatars->addStretch(1);
    grid->addWidget(caption(QStringLiteral("AvatarCircle")), row, 0);
    grid->addLayout(avatars, row++, 1);

    // Five peers: three edited 10, 300 and 900 seconds ago, and two with no edit time.
    const QList<PresencePeer> five = {peer(1, "AL", 10), peer(2, "BK", 300), peer(3, "CM", 900), peer(4, "DN", {}),
                                      peer(5, "EO", {})};
    auto *stacks = new QHBoxLayout;
    stacks->setSpacing(24);
    // The same constructor with varied arguments: all five or only the first three peers, 3 or 0
    // as the second argument, and 20 or 28 as the third.
    stacks->addWidget(new PresenceAvatarStack(five, 3, 20));
    stacks->addWidget(new PresenceAvatarStack(five.mid(0, 3), 3, 20));
    stacks->addWidget(new PresenceAvatarStack(five.mid(0, 3), 0, 20));
    stacks->addWidget(new PresenceAvatarStack(five, 3, 28));
    stacks->addStretch(1);
    grid->addWidget(caption(QStringLiteral("PresenceAvatarStack")), row, 0);
    grid->addLayout(stacks, row++, 1);

    auto *badges = new QHBoxLayout;
    badges->setSpacing(16);
    // Each status is drawn twice, once with the flag true and once false. The error message holds
    // a newline to show how a two-line message is laid out.
    for (const ConnectionStatus &status :
         {ConnectionStatus::connected(), ConnectionStatus::connecting(), ConnectionStatus::disconnected(),
          ConnectionStatus::error(QStringLiteral("Room not found\nsecond line"))}) {
        badges->addWidget(new ConnectionStatusBadge(status, true, 8));
        badges->addWidget(new ConnectionStatusBadge(status, false, 8));
    }
    badges->addStretch(1);
    grid->addWidget(caption(QStringLiteral("ConnectionStatusBadge")), row, 0);
    grid->addLayout(badges, row++, 1);

    auto *health = new QHBoxLayout;
    health->setSpacing(16);
    // One label per health value, using the text and semantic color from Theme::healthStyle; the
    // headline font replaces the caption font set by caption().
    for (const SyncHealth value : {SyncHealth::upToDate, SyncHealth::syncing, SyncHealth::disconnected,
                                   SyncHealth::connecting, SyncHealth::waiting}) {
        const HealthStyle style = Theme::healthStyle(value);
        QLabel *label = caption(style.label);
        label->setFont(Theme::font(TextStyle::headline));
        QPalette palette = label->palette();
        // The semantic color is resolved against the label's own palette, which it inherits from
        // the application palette active at the time.
        palette.setColor(QPalette::WindowText, Theme::color(style.color, palette));
        label->setPalette(palette);
        health->addWidget(label);
    }
    health->addStretch(1);
    grid->addWidget(caption(QStringLiteral("Health")), row, 0);
    grid->addLayout(health, row++, 1);

    auto *fields = new QHBoxLayout;
    auto *empty = new VelkariTextField(QStringLiteral("Project Name"));
    auto *filled = new VelkariTextField(QStringLiteral("Email"));
    filled->setText(QStringLiteral("ada@example.com"));
    auto *secure = new VelkariSecureField(QStringLiteral("Password"));
    auto *secureFilled = new VelkariSecureField(QStringLiteral("Password"));
    secureFilled->setText(QStringLiteral("secret"));
    // The casts give the braced list a single element type, QWidget*, so the range-for can deduce
    // it.
    for (QWidget *field : {static_cast<QWidget *>(empty), static_cast<QWidget *>(filled),
                           static_cast<QWidget *>(secure), static_cast<QWidget *>(secureFilled)}) {
        // A common fixed width keeps empty, filled and secure fields comparable side by side.
        field->setFixedWidth(170);
        fields->addWidget(field);
    }
    grid->addWidget(caption(QStringLiteral("Fields")), row, 0);
    grid->addLayout(fields, row++, 1);

    auto *buttons = new QHBoxLayout;
    auto *enabled = new PrimaryButton(QStringLiteral("Add Project"));
    auto *disabled = new PrimaryButton(QStringLiteral("Sign In"));
    disabled->setEnabled(false);
    auto *busy = new PrimaryButton(QStringLiteral("Create Account"));
    busy->setShowsProgress(true);
    buttons->addWidget(enabled);
    buttons->addWidget(disabled);
    buttons->addWidget(busy);
    buttons->addWidget(new CloseButton);
    grid->addWidget(caption(QStringLiteral("Buttons")), row, 0);
    grid->addLayout(buttons, row++, 1);

    auto *card = new Card;
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    auto *cardTitle = new QLabel(QStringLiteral("Project Information"));
    cardTitle->setFont(Theme::font(TextStyle::headline));
    cardLayout->addWidget(cardTitle);
    cardLayout->addWidget(caption(QStringLiteral("A card: 16 of padding, radius 12, translucent fill.")));
    grid->addWidget(caption(QStringLiteral("Card")), row, 0);
    grid->addWidget(card, row++, 1);

    // styles and names are parallel lists of eight entries; index i pairs each style with its
    // display name.
    const QList<TextStyle> styles = {TextStyle::largeTitle, TextStyle::title, TextStyle::title2,  TextStyle::title3,
                                     TextStyle::headline,   TextStyle::body,  TextStyle::callout, TextStyle::caption};
    const QStringList names = {"Large Title", "Title", "Title 2", "Title 3", "Headline", "Body", "Callout", "Caption"};
    auto *type = new QVBoxLayout;
    type->setSpacing(2);
    for (int i = 0; i < styles.size(); ++i) {
        auto *label = new QLabel(names[i] + QStringLiteral(" — The quick brown fox"));
        label->setFont(Theme::font(styles[i]));
        type->addWidget(label);
    }
    grid->addWidget(caption(QStringLiteral("Text styles")), row, 0);
    grid->addLayout(type, row++, 1);

    // The width is fixed before save's adjustSize, so only the height follows the content and the
    // page stays 820 wide.
    page.setFixedWidth(820);
    save(page, QStringLiteral("controls"));
}

// Lays out every entry of the symbol table three to a row, with each entry taking two grid
// columns, symbol then name. For example, index 4 lands in row 1, columns 2 and 3.
void icons()
{
    QWidget page;
    auto *grid = new QGridLayout(&page);
    grid->setContentsMargins(16, 16, 16, 16);
    int index = 0;
    // Taken from the page's palette, which follows the application palette at the time icons()
    // runs.
    const QColor ink = Theme::color(SemanticColor::primary, page.palette());
    for (const SymbolMapping &mapping : Icons::symbolTable()) {
        auto *symbol = new QLabel;
        symbol->setPixmap(Icons::pixmap(QString::fromLatin1(mapping.symbol), 24, ink));
        auto *name = caption(QString::fromLatin1(mapping.symbol) + QStringLiteral("\n") +
                             QString::fromLatin1(mapping.themeName));
        const int row = index / 3;
        const int column = (index % 3) * 2;
        grid->addWidget(symbol, row, column);
        grid->addWidget(name, row, column + 1);
        ++index;
    }
    save(page, QStringLiteral("icons"));
}

// An in-memory model container holds three projects that the manager reads through the shared main
// context; the Services passed to the views point at the same context and manager.
void mainWindowViews()
{
    const auto container = ModelContainer::openInMemory();
    ProjectManager manager;
    manager.setModelContext(container->mainContext());
    const struct {
        const char *name;
        qint64 files;
    } projects[] = {{"Album", 12}, {"Film score", 0}, {"Thesis with a rather long name that does not fit", 1234}};
    for (const auto &p : projects) {
        auto *project = new Project(QString::fromUtf8(p.name), QStringLiteral("/tmp"), std::nullopt, QString());
        project->setFileCount(p.files);
        container->mainContext()->insert(project);
    }
    Services services;
    services.modelContext = container->mainContext();
    services.projectManager = &manager;

    // A view with no selection, resized by hand and saved with adjust false so it keeps 900 by
    // 560.
    MainContentView empty(services, {});
    empty.resize(900, 560);
    save(empty, QStringLiteral("main-placeholder"), false);
    MainContentView selected(services, {});
    selected.resize(900, 560);
    // first() needs a non-empty list, so this line depends on the inserts above having reached the
    // manager.
    selected.setSelection(SidebarItem::project(manager.allProjects().first()->id()));
    save(selected, QStringLiteral("main-selected"), false);

    RemoveProjectSheet deleting(QStringLiteral("Album"), true, {});
    save(deleting, QStringLiteral("remove-delete"), false);
    RemoveProjectSheet leaving(QStringLiteral("Album"), false, {});
    save(leaving, QStringLiteral("remove-leave"), false);
    // The 40-character phrase repeated five times is exactly 200 characters, so left(200) keeps
    // all of it, trailing space included.
    RemoveProjectSheet longName(QStringLiteral("Quarterly review of the northern region ").repeated(5).left(200), true,
                                {});
    save(longName, QStringLiteral("remove-delete-long-name"), false);

    AddProjectSheet existing(services, nullptr);
    save(existing, QStringLiteral("add-existing"), false);
    AddProjectSheet create(services, nullptr);
    // Switching mode may change the sheet's content, so the sheet gets 400 ms before it is
    // grabbed.
    create.selectMode(AddProjectSheet::Mode::create);
    settle(400);
    save(create, QStringLiteral("add-create"), false);

    // 12345 files and 2500000000 bytes, a size above 2147483647, the largest 32-bit signed value,
    // together with a deeply nested path.
    ProjectManager::FolderScanResult large{QUrl::fromLocalFile(QStringLiteral("/home/ada/Projects/Album")),
                                           QStringLiteral("Album"),
                                           QStringLiteral("/home/ada/Projects/Music/2026/Very/Deep/Folder/Album"),
                                           12345,
                                           2500000000,
                                           true};
    DropReviewSheet review(large, {});
    save(review, QStringLiteral("drop-review-large"), false);
}

// The project detail of an owner with collaborators and peers in the room, of a member whose folder is missing,
// of a project that is gone; the invite sheet empty and after a copy; the confirmation of a collaborator's removal.
// Somebody signed in without a sign-in service.
class SignedInAuth : public AuthManager
{
public:
    // Sets the current user directly in the constructor, so views see a signed-in state with no
    // auth client behind it.
    explicit SignedInAuth(const VelkariUser &user) { setCurrentUser(user); }
};

// Wires every service the detail view can use: model context, project manager, sync manager, auth
// and an API client aimed at the local machine.
void projectDetailViews()
{
    const auto container = ModelContainer::openInMemory();
    ProjectManager manager;
    manager.setModelContext(container->mainContext());
    VelkariUser ada;
    ada.id = QStringLiteral("u");
    ada.username = QStringLiteral("ada@example.com");
    ada.displayName = QStringLiteral("Ada Lovelace");
    SignedInAuth auth(ada);
    SyncManager sync;
    APIClientSource api;
    api.set(std::make_shared<VelkariAPIClient>(QStringLiteral("http://127.0.0.1:9"), &auth));
    Services services;
    services.modelContext = container->mainContext();
    services.projectManager = &manager;
    services.syncManager = &sync;
    services.authManager = &auth;
    services.apiClient = &api;

    // The folder exists for the whole function and is removed when folders goes out of scope. That
    // gives the owned project a folder that is present, unlike the missing project below.
    QTemporaryDir folders;
    const QString path = folders.path() + QStringLiteral("/Design Docs");
    QDir().mkpath(path);
    // One instant is shared by every relative time below. Ken's 7300 seconds is 2 hours, 1 minute
    // and 40 seconds before it.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto *owned = new Project(QStringLiteral("Design Docs"), path, FolderBookmark::create(path),
                              QStringLiteral("ws://127.0.0.1:9"), QStringLiteral("project-1a2b3c4d"));
    owned->setFileCount(1234);
    owned->setTotalSizeBytes(48200000);
    owned->setLastLocalEditAt(now.addSecs(-300));
    auto *grace = new Collaborator(QStringLiteral("Grace Hopper"), QStringLiteral("user_grace"));
    grace->setIsConnected(true);
    owned->appendCollaborator(grace);
    auto *ken = new Collaborator(QStringLiteral("Ken Thompson"), QStringLiteral("user_ken"));
    ken->setLastSeenAt(now.addSecs(-7300));
    owned->appendCollaborator(ken);
    container->mainContext()->insert(owned);
    // Sync is started before the awareness announcements are fed in for this project's id; stopAll
    // at the end stops it again.
    sync.startSync(owned);
    // Builds a compact JSON awareness state with a user object holding name and id. lastEditAt is
    // added only when given, as seconds since the epoch in a double; 30 seconds ago gives the
    // epoch milliseconds of now minus 30000, divided by 1000. The entry carries clock 1.
    const auto announce = [&](quint32 id, const QString &name, const QString &userID, std::optional<int> editedAgo) {
        QJsonObject state{
            {QStringLiteral("user"), QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("id"), userID}}}};
        if (editedAgo)
            state.insert(QStringLiteral("lastEditAt"), double(now.addSecs(-*editedAgo).toMSecsSinceEpoch()) / 1000.0);
        sync.handleAwareness({AwarenessEntry{id, 1, QJsonDocument(state).toJson(QJsonDocument::Compact).toStdString()}},
                             owned->id());
    };
    announce(7, QStringLiteral("Linus"), QStringLiteral("user_linus"), 30);
    // Markup in the name and excessive length test how a peer row renders it; no edit time is
    // sent.
    announce(8, QStringLiteral("<b>Mallory</b> with a name far too long to fit in any row of the card at all"),
             QStringLiteral("user_mallory"), std::nullopt);

    // No bookmark and a path that is never created, with the role set to member.
    auto *missing = new Project(QStringLiteral("Thesis"), QStringLiteral("/home/ada/Documents/Thesis"), std::nullopt,
                                QStringLiteral("wss://sync.example.com"), QStringLiteral("project-99aa00bb"));
    missing->setRole(QStringLiteral("member"));
    container->mainContext()->insert(missing);

    {
        ProjectDetailView view(services, nullptr, owned->id());
        saveAt(view, QStringLiteral("detail-owner"), QSize(760, 940));
    }
    {
        ProjectDetailView view(services, nullptr, missing->id());
        saveAt(view, QStringLiteral("detail-folder-missing"), QSize(760, 760));
    }
    {
        // A fresh random id matches no stored project, which produces the not-found state.
        ProjectDetailView view(services, nullptr, QUuid::createUuid());
        saveAt(view, QStringLiteral("detail-not-found"), QSize(560, 400));
    }
    {
        InviteSheet sheet(owned);
        save(sheet, QStringLiteral("invite-sheet"), false);
        sheet.emailField()->setText(QStringLiteral("grace@example.com"));
        // The same sheet is grabbed again after an address is typed and the link copied.
        sheet.copyInviteLink();
        save(sheet, QStringLiteral("invite-sheet-copied"), false);
    }
    {
        ProjectDetailView view(services, nullptr, owned->id());
        view.resize(760, 940);
        view.show();
        QApplication::processEvents();
        CollaboratorEntries::Entry entry;
        entry.record = grace;
        // The removal request is made on a shown view. The alert is saved only when the view
        // returns one, and it uses save's default size adjustment.
        view.requestRemoval(entry);
        if (QMessageBox *alert = view.removeCollaboratorAlert())
            save(*alert, QStringLiteral("remove-collaborator"));
        view.hide();
    }
    sync.stopAll();
}

// The mini status panel empty, with two rows (peers, a pin, a long name) and scrolling; the tray's popup.
void trayViews()
{
    // Local time here, while the other views measure from UTC.
    const QDateTime now = QDateTime::currentDateTime();
    // This lambda shadows the namespace-level peer helper and also stamps lastUpdatedAt with now.
    auto peer = [&](quint32 id, const QString &initials, qint64 editedSecondsAgo) {
        PresencePeer p;
        p.clientID = id;
        p.initials = initials;
        p.displayName = initials;
        p.lastEditAt = now.addSecs(-editedSecondsAgo);
        p.lastUpdatedAt = now;
        return p;
    };
    auto row = [&](const QString &name, SyncHealth health, std::optional<qint64> editedSecondsAgo, bool pinned,
                   QList<PresencePeer> peers) {
        MiniRowData data;
        data.id = QUuid::createUuid();
        data.name = name;
        data.health = health;
        if (editedSecondsAgo)
            data.lastLocalEditAt = now.addSecs(-*editedSecondsAgo);
        data.isPinned = pinned;
        data.peers = std::move(peers);
        return data;
    };
    const QString leftOut = QStringLiteral("1 file is larger than 24 MB and is not synced: big.bin");
    // Five rows covering five health values, a missing edit time, pinned and unpinned rows, and a
    // long name. The first two rows also carry the not-synced message.
    QList<MiniRowData> rows = {
        row(QStringLiteral("Film (final cut, every reel and every sound take)"), SyncHealth::upToDate, 300, false,
            {peer(1, QStringLiteral("AL"), 60), peer(2, QStringLiteral("BK"), 4000), peer(3, QStringLiteral("CY"), 5)}),
        row(QStringLiteral("Thesis"), SyncHealth::syncing, std::nullopt, true, {peer(4, QStringLiteral("DM"), 30)}),
        row(QStringLiteral("Website"), SyncHealth::connecting, 9 * 86400, true, {}),
        row(QStringLiteral("Photos"), SyncHealth::folderMissing, 3 * 3600, true, {}),
        row(QStringLiteral("Recipes"), SyncHealth::waiting, 20, false, {}),
    };
    rows[0].notSynced = leftOut;
    rows[1].notSynced = leftOut;
    // Produces mini-status-0, mini-status-2 and mini-status-5 from the first 0, 2 and all 5 rows.
    for (const int count : {0, 2, 5}) {
        MiniPlayerView view({}, 146);
        view.setRows(rows.mid(0, count));
        save(view, QStringLiteral("mini-status-%1").arg(count));
    }
    // folderMissing and notSynced default to off and empty, so most rows only need a name and a
    // status.
    const auto menuRow = [](const QString &name, const ConnectionStatus &status, bool folderMissing = false,
                            const QString &notSynced = {}) {
        MenuRowData data;
        data.id = QUuid::createUuid();
        data.name = name;
        data.status = status;
        data.folderMissing = folderMissing;
        data.notSynced = notSynced;
        return data;
    };
    MenuBarView menu;
    // Four rows in the popup: a not-synced notice, a missing folder, an error status, and a long
    // name with a disconnected status.
    menu.setContent(SemanticColor::orange,
                    {menuRow(QStringLiteral("Film"), ConnectionStatus::connected(), false, leftOut),
                     menuRow(QStringLiteral("Photos"), ConnectionStatus::connected(), true),
                     menuRow(QStringLiteral("Thesis"), ConnectionStatus::error(QStringLiteral("refused"))),
                     menuRow(QStringLiteral("Website (a name far too long for one line)"),
                             ConnectionStatus::disconnected(), false, leftOut)});
    save(menu, QStringLiteral("tray-popup"));
    // Never given content, so it shows the popup's default state.
    MenuBarView empty;
    save(empty, QStringLiteral("tray-popup-empty"));
    QWidget icons;
    auto *iconRow = new QHBoxLayout(&icons);
    // The same tray icon at four pixel sizes.
    for (const int size : {16, 22, 32, 48}) {
        auto *icon = new QLabel;
        icon->setPixmap(MenuBarExtra::iconImage().pixmap(size));
        iconRow->addWidget(icon);
    }
    save(icons, QStringLiteral("tray-icon"));
}

void onboardingViews()
{
    // A fake auth client behind a real AuthManager, so the onboarding steps run without network
    // access.
    test::FakeAuthClient client;
    AuthManager auth(&client);
    Services services;
    services.authManager = &auth;
    {
        OnboardingWelcomeStep welcome(nullptr);
        saveAt(welcome, QStringLiteral("onboarding-welcome"), QSize(900, 700));
    }
    {
        OnboardingCompletionStep completion(services, nullptr);
        saveAt(completion, QStringLiteral("onboarding-completion"), QSize(900, 700));
    }
    QTemporaryDir folders;
    // Only "Film" exists on disk. Two server projects share that name, and the long-named one has
    // no folder.
    QDir(folders.path()).mkpath(QStringLiteral("Film"));
    const QList<ServerProject> projects = {
        {QStringLiteral("p-1"), QStringLiteral("Film"), QStringLiteral("u"), QStringLiteral("owner"), {}, {}},
        {QStringLiteral("p-2"),
         QStringLiteral("Score for the long documentary about rivers"),
         QStringLiteral("u"),
         QStringLiteral("member"),
         {},
         {}},
        {QStringLiteral("p-3"), QStringLiteral("Film"), QStringLiteral("u"), QStringLiteral("member"), {}, {}},
    };
    OnboardingReconnectStep step(services, projects, folders.path(), nullptr, nullptr);
    step.show();
    // The step is shown first, and then the third project, index 2, is deselected before the
    // picture.
    step.setSelected(2, false);
    saveAt(step, QStringLiteral("onboarding-reconnect"), QSize(900, 760));
}

void settingsViews()
{
    test::FakeAuthClient client;
    AuthManager auth(&client);
    Services services;
    services.authManager = &auth;
    {
        SettingsView view(services);
        // Built before any user is set, so it shows the signed-out state.
        saveAt(view, QStringLiteral("settings-signed-out"), QSize(640, 700));
    }
    AuthUserRecord ada =
        test::userRecord(QStringLiteral("u"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"));
    ada.lastName = QStringLiteral("Lovelace");
    ada.username = QStringLiteral("ada");
    // The user is set only after the first view is gone; the view built next is the signed-in one.
    client.setUser(ada);
    SettingsView view(services);
    saveAt(view, QStringLiteral("settings-signed-in"), QSize(640, 700));
}

} // namespace

int main(int argc, char **argv)
{
    // Must happen before QApplication is constructed. A platform the caller already chose is left
    // untouched.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // argv[1] is decoded with the local 8-bit encoding.
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    // Missing parent directories are created as well; a failure here surfaces later as a write
    // error for each picture.
    QDir().mkpath(outputDir);
    // First pass with an empty suffix and the default palette.
    loginViews();
    controls();
    icons();
    mainWindowViews();
    projectDetailViews();
    trayViews();
    onboardingViews();
    settingsViews();

    // The dark palette is set for the whole application before the second pass. icons() is not
    // repeated, so there is no dark icon sheet.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Base, QColor(28, 28, 30));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::Button, QColor(60, 60, 62));
    dark.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    dark.setColor(QPalette::Highlight, QColor(10, 132, 255));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    QApplication::setPalette(dark);
    // Every file written from here on ends in "-dark".
    suffix = QStringLiteral("-dark");
    loginViews();
    controls();
    mainWindowViews();
    projectDetailViews();
    trayViews();
    onboardingViews();
    settingsViews();
    // Failed writes only appear on stderr; the exit status is 0 either way.
    return 0;
}
