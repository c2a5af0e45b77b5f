/*
 * Lists every project on the account as a card, proposes a local folder for each through
 * ReconnectPlanner, and lets the person tick projects, pick a folder per project or a new default
 * sync folder, then confirm. The rows live in projects_ and per-project refusal messages from
 * folder choices live in refusals_, keyed by project id. Each change edits projects_ through a
 * planner built fresh for that call, then rebuild() recreates all cards; only selection toggles
 * update the existing cards in place. Each non-spontaneous show rescans from scratch. Confirming
 * first asks for access to the folders the planner names, may move rows to a replacement folder,
 * and hands the selected rows on only when none of them reports a problem.
 */
#include "OnboardingReconnectStep.h"

#include "FolderPicker.h"
#include "Labels.h"
#include "PrimaryButton.h"
#include "Project.h"
#include "ProjectManager.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

namespace velkari {

namespace {

// Abbreviates against the home folder through abbreviatedPath; callers store this shortened form
// as the label's full text, so folderText() and syncFolderText() return it rather than the raw
// path.
QString shown(const QString &path)
{
    return abbreviatedPath(path, QDir::homePath());
}

// The accessible name is the visible text itself, so a screen reader reads the button as it is
// shown.
QPushButton *smallButton(const QString &text, QWidget *parent, TextStyle style = TextStyle::body)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(Theme::font(style));
    button->setAccessibleName(text);
    return button;
}

// One line, cut in the middle when it does not fit: the start and the end of a path say the most.
class MiddleElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // The whole text also becomes the tooltip and accessible name, so hovering or a screen reader
    // still gets the full path when the painted text is cut.
    void setFullText(const QString &text)
    {
        full_ = text;
        setAccessibleName(text);
        setToolTip(text);
        updateText();
    }
    QString fullText() const { return full_; }
    // Four ellipsis widths wide and zero high, so a layout can squeeze the label far below its
    // text width; the zero height leaves the height to the normal size hint.
    QSize minimumSizeHint() const override { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, 0}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The shown text depends on the width, so it is elided again after every resize.
        QLabel::resizeEvent(event);
        updateText();
    }

private:
    // Keeps the width passed to elidedText at 1 or more while the label has not been laid out yet.
    void updateText() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 1))); }
    QString full_;
};

} // namespace

// Shared by the cards and the sync-folder row. The rounded rectangle is inset by half a pixel so
// the 1-pixel separator stroke falls on whole pixels inside the widget instead of being clipped at
// its edges.
void paintPanel(QWidget *widget, qreal radius)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.fillPath(path, Theme::materialColor(Material::ultraThin, widget->palette()));
    painter.setPen(QPen(Theme::color(SemanticColor::separator, widget->palette()), 1));
    painter.drawPath(path);
}

// MARK: Card

ProjectReconnectCard::ProjectReconnectCard(const ReconnectProject &row, const QString &problem, QWidget *parent)
    : QWidget(parent)
{
    // The background comes from paintEvent through paintPanel, not from a style sheet.
    setAttribute(Qt::WA_StyledBackground, false);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(12);

    check_ = new QCheckBox(this);
    check_->setChecked(row.isSelected);
    check_->setAccessibleName(row.serverProject.name);
    // A tick is only forwarded as selectionToggled; the step decides the new state and calls
    // showSelection back.
    connect(check_, &QCheckBox::toggled, this, &ProjectReconnectCard::selectionToggled);
    layout->addWidget(check_, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    titleRow->addWidget(
        makeLabel(row.serverProject.name, TextStyle::callout, SemanticColor::primary, QFont::Medium, this));
    auto *role =
        makeLabel(roleLabel(row.serverProject), TextStyle::caption2, SemanticColor::secondary, QFont::Normal, this);
    role->setContentsMargins(6, 2, 6, 2);
    role->setObjectName(QStringLiteral("roleLabel"));
    // The pill colour is read from the palette once, here; HexArgb keeps the alpha of the
    // quaternary colour.
    role->setStyleSheet(QStringLiteral("#roleLabel { background: %1; border-radius: 7px; }")
                            .arg(Theme::color(SemanticColor::quaternary, palette()).name(QColor::HexArgb)));
    titleRow->addWidget(role);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);

    // A row the planner linked to an existing folder is shown green with a checkmark and "Found:";
    // any other resolution is shown in the secondary colour with "New:".
    const bool found = row.resolution.kind == ProjectResolution::linkExisting;
    const SemanticColor color = found ? SemanticColor::green : SemanticColor::secondary;
    auto *folderRow = new QHBoxLayout;
    folderRow->setSpacing(4);
    folderRow->addWidget(
        makeSymbol(found ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("folder.badge.plus"),
                   Theme::pixelSize(TextStyle::caption), color, this));
    auto *folder = new MiddleElidedLabel(this);
    folder->setTextFormat(Qt::PlainText);
    folder->setFont(Theme::font(TextStyle::caption));
    setLabelColor(folder, color);
    folder->setFullText((found ? tr("Found: ") : tr("New: ")) + shown(row.resolution.path));
    // With the horizontal policy ignored, a long path never widens the card; the label takes
    // whatever width the row leaves and elides into it.
    folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folder_ = folder;
    folderRow->addWidget(folder_, 1);
    texts->addLayout(folderRow);

    problem_ = makeLabel(problem, TextStyle::caption, SemanticColor::red, QFont::Normal, this);
    problem_->setWordWrap(true);
    // An empty problem hides the label so it takes no space in the card.
    problem_->setVisible(!problem.isEmpty());
    texts->addWidget(problem_);
    layout->addLayout(texts, 1);

    change_ = smallButton(tr("Change…"), this, TextStyle::caption);
    connect(change_, &QPushButton::clicked, this, &ProjectReconnectCard::chooseFolderRequested);
    layout->addWidget(change_, 0, Qt::AlignVCenter);
    // Only rows linked to an existing folder get Use Default, which hands the row back to the
    // planner's default placement.
    if (found) {
        useDefault_ = smallButton(tr("Use Default"), this, TextStyle::caption);
        connect(useDefault_, &QPushButton::clicked, this, &ProjectReconnectCard::useDefaultRequested);
        layout->addWidget(useDefault_, 0, Qt::AlignVCenter);
    }

    // Needed beyond the check box set above: this installs the dimming effect for an unselected
    // row and sets the problem text.
    showSelection(row.isSelected, problem);
}

void ProjectReconnectCard::showSelection(bool selected, const QString &problem)
{
    {
        // Showing the row's state is not a person ticking the box.
        const QSignalBlocker quiet(check_);
        check_->setChecked(selected);
    }
    // Passing nullptr makes Qt delete the installed effect; the else branch adds one only when
    // none is installed, so repeated calls do not stack effects.
    if (selected) {
        setGraphicsEffect(nullptr);
    } else if (!graphicsEffect()) {
        // Dimmed, yet every control still answers.
        auto *effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.5);
        setGraphicsEffect(effect);
    }
    problem_->setText(problem);
    problem_->setVisible(!problem.isEmpty());
}

QString ProjectReconnectCard::roleLabel(const ServerProject &project)
{
    // Any role other than exactly "owner", the empty one included, reads Member.
    return project.role == QLatin1String("owner") ? tr("Owner") : tr("Member");
}

QString ProjectReconnectCard::folderText() const
{
    // folder_ is always created as a MiddleElidedLabel in the constructor, which this cast relies
    // on; the result is the unelided text.
    return static_cast<MiddleElidedLabel *>(folder_)->fullText();
}

QString ProjectReconnectCard::problemText() const
{
    return problem_->text();
}

void ProjectReconnectCard::paintEvent(QPaintEvent *)
{
    paintPanel(this, 10);
}

// MARK: Step

namespace {

class SyncFolderRow : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { paintPanel(this, 10); }
};

} // namespace

OnboardingReconnectStep::OnboardingReconnectStep(const Services &services, QList<ServerProject> serverProjects,
                                                 QString defaultSyncFolder,
                                                 std::function<void(QList<ReconnectProject>)> onContinue,
                                                 std::function<void()> onSkip, QWidget *parent)
    : QWidget(parent), services_(services), serverProjects_(std::move(serverProjects)),
      onContinue_(std::move(onContinue)), onSkip_(std::move(onSkip)),
      currentDefaultFolder_(QDir::cleanPath(defaultSyncFolder))
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(40, 0, 40, 0);
    auto *column = new QWidget(this);
    column->setMaximumWidth(560);
    outer->addStretch(1);
    // A stretch of 1000 against 1 and 1 gives the column nearly all the width up to its 560
    // maximum; past that the two side stretches centre it.
    outer->addWidget(column, 1000);
    outer->addStretch(1);

    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    layout->addStretch(1);
    layout->addWidget(
        makeSymbol(QStringLiteral("arrow.triangle.2.circlepath.circle.fill"), 48, SemanticColor::accent, column), 0,
        Qt::AlignHCenter);

    auto *header = new QVBoxLayout;
    header->setSpacing(8);
    header->addWidget(
        makeLabel(tr("Welcome back!"), TextStyle::largeTitle, SemanticColor::primary, QFont::Bold, column), 0,
        Qt::AlignHCenter);
    // Only a count of exactly 1 takes the singular; zero reads "0 projects".
    const int count = int(serverProjects_.size());
    header_ = makeLabel(count == 1 ? tr("We found %1 project on your account.").arg(count)
                                   : tr("We found %1 projects on your account.").arg(count),
                        TextStyle::title3, SemanticColor::secondary, QFont::Normal, column);
    header_->setAlignment(Qt::AlignCenter);
    header_->setWordWrap(true);
    header->addWidget(header_);
    layout->addLayout(header);

    auto *folderRow = new SyncFolderRow(column);
    folderRow->setMaximumWidth(500);
    auto *rowLayout = new QHBoxLayout(folderRow);
    rowLayout->setContentsMargins(14, 10, 14, 10);
    rowLayout->setSpacing(8);
    rowLayout->addWidget(makeSymbol(QStringLiteral("folder.fill"), Theme::pixelSize(TextStyle::body),
                                    SemanticColor::secondary, folderRow));
    rowLayout->addWidget(
        makeLabel(tr("Sync to:"), TextStyle::body, SemanticColor::secondary, QFont::Normal, folderRow));
    auto *path = new MiddleElidedLabel(folderRow);
    path->setTextFormat(Qt::PlainText);
    QFont mono = Theme::font(TextStyle::callout);
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    path->setFont(mono);
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    syncFolder_ = path;
    rowLayout->addWidget(syncFolder_, 1);
    auto *change = smallButton(tr("Change"), folderRow);
    connect(change, &QPushButton::clicked, this, &OnboardingReconnectStep::chooseDefaultFolder);
    rowLayout->addWidget(change);
    auto *centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addWidget(folderRow, 1000);
    centred->addStretch(1);
    layout->addLayout(centred);

    progress_ = new QWidget(column);
    auto *progressLayout = new QVBoxLayout(progress_);
    progressLayout->setContentsMargins(0, 20, 0, 20);
    auto *bar = new QProgressBar(progress_);
    // A range of 0 to 0 turns the bar into a busy indicator with no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(200);
    progressLayout->addWidget(bar, 0, Qt::AlignHCenter);
    progressLayout->addWidget(makeLabel(tr("Scanning for existing folders..."), TextStyle::body,
                                        SemanticColor::secondary, QFont::Normal, progress_),
                              0, Qt::AlignHCenter);
    layout->addWidget(progress_);

    auto *scroll = new QScrollArea(column);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Matches the 320 cap rebuild() applies to the list's fixed height.
    scroll->setMaximumHeight(320);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = scroll;
    auto *cardsHolder = new QWidget(scroll);
    cardsLayout_ = new QVBoxLayout(cardsHolder);
    cardsLayout_->setContentsMargins(0, 0, 0, 0);
    cardsLayout_->setSpacing(10);
    // The trailing stretch keeps the cards at the top; rebuild() inserts each card just before it.
    cardsLayout_->addStretch(1);
    scroll->setWidget(cardsHolder);
    scroll->hide();
    layout->addWidget(scroll);

    layout->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    skip_ = new QPushButton(tr("Skip"), column);
    // Gives Skip the same height as the PrimaryButton beside it.
    skip_->setMinimumHeight(PrimaryButton::labelHeight + 2 * PrimaryButton::verticalPadding);
    skip_->setAccessibleName(tr("Skip"));
    connect(skip_, &QPushButton::clicked, this, [this] {
        if (onSkip_)
            onSkip_();
    });
    confirm_ = new PrimaryButton(tr("Confirm and Sync"), column);
    connect(confirm_, &QPushButton::clicked, this, &OnboardingReconnectStep::confirmAndSync);
    buttons->addWidget(skip_);
    buttons->addWidget(confirm_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->setContentsMargins(0, 0, 0, 24);

    // Shows the sync folder and whatever rows projects_ holds; the rows are filled by the scan
    // that runs when the step is shown.
    rebuild();
}

QString OnboardingReconnectStep::headerText() const
{
    return header_->text();
}

QString OnboardingReconnectStep::syncFolderText() const
{
    return static_cast<MiddleElidedLabel *>(syncFolder_)->fullText();
}

// Keeps the order of projects_, which is the order handed to onContinue_.
QList<ReconnectProject> OnboardingReconnectStep::selectedProjects() const
{
    QList<ReconnectProject> selected;
    for (const ReconnectProject &row : projects_)
        if (row.isSelected)
            selected.append(row);
    return selected;
}

// Built anew on each call from the project manager's current projects, skipping null and deleted
// ones, so it holds no state between calls and always sees the projects as they are now.
ReconnectPlanner OnboardingReconnectStep::planner() const
{
    QList<LocalProjectFolder> local;
    if (services_.projectManager) {
        for (Project *project : services_.projectManager->allProjects())
            if (project && !project->isDeleted())
                local.append({project->roomID(), project->name(), project->folderPath()});
    }
    QStringList locations;
    // Looked at in this order: Downloads, Documents, Desktop; empty answers are skipped.
    for (const auto location :
         {QStandardPaths::DownloadLocation, QStandardPaths::DocumentsLocation, QStandardPaths::DesktopLocation}) {
        const QString path = QStandardPaths::writableLocation(location);
        // Without a configured folder some desktops answer the home folder itself, which is no place to look in.
        if (!path.isEmpty() && QDir::cleanPath(path) != QDir::cleanPath(QDir::homePath()))
            locations.append(path);
    }
    return ReconnectPlanner(std::move(local), std::move(locations));
}

// A refusal stored from a folder choice wins over the planner's own verdict; an empty string means
// the row has no problem. The planner gets the whole list and the index, so it can judge a row
// against the others.
QString OnboardingReconnectStep::problem(qsizetype row) const
{
    if (const QString refusal = refusals_.value(projects_.at(row).id()); !refusal.isEmpty())
        return refusal;
    return planner().problem(projects_, row).value_or(QString());
}

void OnboardingReconnectStep::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a minimized window,
    // and do not trigger a rescan.
    if (!event->spontaneous())
        scanForExistingFolders();
}

void OnboardingReconnectStep::scanForExistingFolders()
{
    isScanning_ = true;
    // A rescan replaces every row and drops all refusals, so earlier ticks and folder choices are
    // lost.
    projects_ = planner().propose(serverProjects_, currentDefaultFolder_);
    refusals_.clear();
    isScanning_ = false;
    rebuild();
}

void OnboardingReconnectStep::rebuild()
{
    static_cast<MiddleElidedLabel *>(syncFolder_)->setFullText(shown(currentDefaultFolder_));
    progress_->setVisible(isScanning_);
    list_->setVisible(!isScanning_);

    // Old cards are hidden and deleted later rather than at once, because rebuild() can run inside
    // a slot triggered by one of those very cards, such as its Change button.
    for (ProjectReconnectCard *card : std::as_const(cards_)) {
        card->hide();
        card->deleteLater();
    }
    cards_.clear();
    for (qsizetype i = 0; i < projects_.size(); ++i) {
        const QString reason = problem(i);
        // Parented to the scroll area for now; insertWidget below moves it into the cards holder.
        auto *card = new ProjectReconnectCard(projects_.at(i), reason, list_);
        const QString id = projects_.at(i).id();
        // Rows are found again by id: the cards are rebuilt after every change.
        auto indexOf = [this, id]() -> qsizetype {
            for (qsizetype j = 0; j < projects_.size(); ++j)
                if (projects_.at(j).id() == id)
                    return j;
            return -1;
        };
        connect(card, &ProjectReconnectCard::selectionToggled, this,
                [this, indexOf](bool selected) { setSelected(indexOf(), selected); });
        // The row index is looked up at click time; a vanished id gives -1, which chooseFolder and
        // useDefault reject.
        connect(card, &ProjectReconnectCard::chooseFolderRequested, this, [this, indexOf] { chooseFolder(indexOf()); });
        connect(card, &ProjectReconnectCard::useDefaultRequested, this, [this, indexOf] { useDefault(indexOf()); });
        cardsLayout_->insertWidget(cardsLayout_->count() - 1, card);
        // Shown now, so the list's height below counts it.
        card->show();
        cards_.append(card);
    }
    updateConfirm();
    // The list is as high as its cards, up to 320, then scrolls.
    auto *scroll = static_cast<QScrollArea *>(list_);
    // adjustSize first so the holder's size hint counts the new cards; a hint of 390 pixels, for
    // example, gives a height of 320 and the rest scrolls.
    scroll->widget()->adjustSize();
    scroll->setFixedHeight(std::min(320, scroll->widget()->sizeHint().height()));
}

void OnboardingReconnectStep::updateConfirm()
{
    // A problem blocks Confirm only on a selected row; unselected rows with problems never do, and
    // at least one row must be selected.
    bool blocked = false;
    for (qsizetype i = 0; i < projects_.size(); ++i)
        if (projects_.at(i).isSelected && !problem(i).isEmpty())
            blocked = true;
    confirm_->setEnabled(!selectedProjects().isEmpty() && !blocked);
}

void OnboardingReconnectStep::setSelected(qsizetype row, bool selected)
{
    // Out-of-range rows and unchanged states are ignored, which also stops any echo from the check
    // box.
    if (row < 0 || row >= projects_.size() || projects_.at(row).isSelected == selected)
        return;
    projects_[row].isSelected = selected;
    // The counts differ only when projects_ changed since the last rebuild, so the cards cannot be
    // matched by index and are rebuilt.
    if (cards_.size() != projects_.size()) {
        rebuild();
        return;
    }
    // The cards change in place: the check box just used keeps its place, its focus and its accessible object, so
    // the space bar or a screen reader can tick it again.
    for (qsizetype i = 0; i < projects_.size(); ++i)
        cards_.at(i)->showSelection(projects_.at(i).isSelected, problem(i));
    updateConfirm();
}

void OnboardingReconnectStep::chooseFolder(qsizetype row)
{
    // Without a folder picker, Change does nothing.
    if (row < 0 || row >= projects_.size() || !services_.folderPicker)
        return;
    const QString id = projects_.at(row).id();
    FolderPanelOptions options;
    options.title = tr("Choose Folder for \"%1\"").arg(projects_.at(row).serverProject.name);
    options.canCreateDirectories = true;
    // The picker may run a dialog with its own event loop, during which this step can be
    // destroyed; the guarded pointer is checked afterwards, and the id is taken first because the
    // row index may no longer hold.
    const QPointer<OnboardingReconnectStep> self(this);
    const auto chosen = services_.folderPicker->chooseFolder(window(), options);
    if (!self || !chosen)
        return;
    // The rows may have been scanned again while the dialog was open.
    qsizetype index = -1;
    // Finds the row again by the id taken before the dialog; if ids repeat, the last match wins.
    for (qsizetype i = 0; i < projects_.size(); ++i)
        if (projects_.at(i).id() == id)
            index = i;
    if (index < 0)
        return;
    // A message from the planner is stored under the row's id and shown as its problem, which
    // blocks Confirm while the row is selected; an accepted folder clears any earlier refusal.
    // Refusals survive rebuilds but not a rescan.
    if (const auto refusal = planner().chooseFolder(projects_, index, *chosen))
        refusals_.insert(id, *refusal);
    else
        refusals_.remove(id);
    rebuild();
}

void OnboardingReconnectStep::useDefault(qsizetype row)
{
    if (row < 0 || row >= projects_.size())
        return;
    // The refusal is dropped before the planner moves the row back to the default placement.
    refusals_.remove(projects_.at(row).id());
    planner().useDefault(projects_, row, currentDefaultFolder_);
    rebuild();
}

void OnboardingReconnectStep::chooseDefaultFolder()
{
    if (!services_.folderPicker)
        return;
    FolderPanelOptions options;
    options.title = tr("Choose Default Sync Folder");
    options.canCreateDirectories = true;
    const QPointer<OnboardingReconnectStep> self(this);
    const auto chosen = services_.folderPicker->chooseFolder(window(), options);
    if (!self || !chosen)
        return;
    currentDefaultFolder_ = QDir::cleanPath(*chosen);
    if (services_.projectManager) {
        try {
            // Passed as a local-file URL; a thrown exception is swallowed by the handler below.
            services_.projectManager->setDefaultSyncFolder(QUrl::fromLocalFile(currentDefaultFolder_));
        } catch (const std::exception &) {
            // The step still uses the folder for its rows; the application's default stays as it was.
        }
    }
    // The planner edits projects_ in place for the new default folder before the cards are
    // rebuilt.
    planner().changeDefaultFolder(projects_, currentDefaultFolder_);
    rebuild();
}

void OnboardingReconnectStep::confirmAndSync()
{
    // With nothing selected, confirming does nothing; Confirm is disabled in that case anyway.
    if (selectedProjects().isEmpty())
        return;
    const QPointer<OnboardingReconnectStep> self(this);
    // One dialog per folder the planner says needs access, asked in the list's order.
    const QStringList needed = ReconnectPlanner::foldersNeedingAccess(projects_);
    for (const QString &folder : needed) {
        // Without a folder picker the whole confirmation stops and nothing is handed over.
        if (!services_.folderPicker)
            return;
        FolderPanelOptions options;
        options.title = tr("Grant Folder Access");
        options.message =
            tr("Select \"%1\" to grant Velkari access to your project files.").arg(QFileInfo(folder).fileName());
        options.startDirectory = QFileInfo(folder).path();
        options.prompt = tr("Grant Access");
        options.canCreateDirectories = true;
        // Choosing a folder grants nothing here: one the app still cannot write in would fail only when joined.
        options.refusal = [](const QString &chosen) { return ReconnectPlanner::whyUnusable(chosen); };
        const auto chosen = services_.folderPicker->chooseFolder(window(), options);
        if (!self)
            return;
        // Cancelling stops the confirmation; rebuild still shows any rows already moved by earlier
        // dialogs in this loop.
        if (!chosen) {
            rebuild();
            return;
        }
        // Compared after cleaning, so "/home/a/Projects/" and "/home/a/Projects" count as the same
        // folder and nothing is moved; a different choice moves the rows under the old folder onto
        // the chosen one.
        if (QDir::cleanPath(*chosen) != QDir::cleanPath(folder))
            ReconnectPlanner::rebase(projects_, folder, *chosen);
    }
    // Recomputes every row's problem and Confirm's state after the folders may have moved.
    rebuild();
    // A new place can clash with a folder already in use: the cards say so, and nothing is handed over.
    if (!confirm_->isEnabled())
        return;
    // onContinue_ receives only the selected rows, in list order, and may be empty, in which case
    // nothing is called.
    if (onContinue_)
        onContinue_(selectedProjects());
}

} // namespace velkari
