/*
 * Builds the "Add Project" dialog and runs its two flows. The tab bar switches a stacked content
 * area between them. "Add Existing" moves through three pages (selection, scanning, summary): a
 * dropped or chosen folder goes to startScan, the FolderScanner's finished signal reaches
 * showSummary, and the summary's "Add Project" callback calls confirmExistingFolder. "Create New"
 * enables its button once the name has a visible character, asks for a save location, checks that
 * location, then creates the project. A successful add from either flow goes through finish, and
 * one error label below the content serves both flows.
 */
#include "AddProjectSheet.h"
#include "FolderDrop.h"
#include "FolderScanner.h"
#include "FolderSummaryView.h"
#include "ProjectActions.h"
#include "ProjectListRules.h"
#include "SheetParts.h"

#include <CapsuleTabs.h>
#include <CloseButton.h>
#include <FolderPicker.h>
#include <Icons.h>
#include <ModelContext.h>
#include <Project.h>
#include <TextFields.h>

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace velkari {

namespace {

// The dashed box a folder is dropped on. It takes folders only, as copies of their paths.
class DropZone : public QWidget
{
    Q_OBJECT
public:
    // The stretches above and below centre the symbol and caption vertically in the fixed-height
    // box.
    explicit DropZone(QWidget *parent = nullptr) : QWidget(parent)
    {
        setAcceptDrops(true);
        setFixedHeight(120);
        setAccessibleName(QStringLiteral("Drop a folder here"));
        auto *layout = new QVBoxLayout(this);
        layout->setSpacing(8);
        layout->addStretch();
        layout->addWidget(SheetParts::symbol(QStringLiteral("folder.badge.plus"), 32, SemanticColor::secondary), 0,
                          Qt::AlignHCenter);
        layout->addWidget(
            SheetParts::text(QStringLiteral("Drop a folder here"), TextStyle::callout, SemanticColor::secondary), 0,
            Qt::AlignHCenter);
        layout->addStretch();
    }

signals:
    void foldersDropped(const QStringList &folders);

protected:
    // Enter and move both re-check the payload and force the copy action, so a drag without
    // folders is refused from the moment it enters.
    void dragEnterEvent(QDragEnterEvent *event) override { FolderDrop::acceptAsCopy(event); }
    void dragMoveEvent(QDragMoveEvent *event) override { FolderDrop::acceptAsCopy(event); }
    void dropEvent(QDropEvent *event) override
    {
        // The drop is checked once more, and the folder paths are emitted only when it is
        // accepted.
        if (FolderDrop::acceptAsCopy(event))
            emit foldersDropped(FolderDrop::folders(event->mimeData()));
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(Theme::color(SemanticColor::quaternary, palette()), 2);
        // Dash and gap of 8 points each; Qt counts them in pen widths.
        pen.setDashPattern({4, 4});
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // An inner stroke: the line lies inside the box.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
    }
};

// When QFileInfo gives no file name, the whole path is returned, so a label built from it is never
// blank.
QString lastPathComponent(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

} // namespace

QString AddProjectSheet::trimmedName(const QString &name)
{
    const auto isTrimmed = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && isTrimmed(name.at(begin)))
        ++begin;
    // If every character is trimmed, begin meets end and mid returns an empty string.
    while (end > begin && isTrimmed(name.at(end - 1)))
        --end;
    return name.mid(begin, end - begin);
}

// The scanner is a child of the sheet, so it is destroyed with it, and its destructor cancels any
// scan still running.
AddProjectSheet::AddProjectSheet(const Services &services, ServerRequestQueue *queue, QWidget *parent)
    : QDialog(parent), services_(services), queue_(queue), scanner_(new FolderScanner(this))
{
    // Rows are appended to this root layout in display order: close button, header, tabs, content,
    // error.
    QVBoxLayout *layout = SheetParts::setUpSheet(this, QStringLiteral("Add Project"), {sheetWidth, sheetHeight});

    auto *closeRow = new QHBoxLayout;
    closeRow->setContentsMargins(0, 16, 16, 0);
    closeRow->addStretch();
    close_ = new CloseButton;
    closeRow->addWidget(close_);
    layout->addLayout(closeRow);
    // Closing goes through closeSheet, so a running scan is cancelled first.
    connect(close_, &CloseButton::clicked, this, &AddProjectSheet::closeSheet);

    auto *header = new QVBoxLayout;
    header->setContentsMargins(0, 0, 0, 16);
    header->setSpacing(6);
    header->addWidget(
        SheetParts::text(QStringLiteral("Add Project"), TextStyle::title2, SemanticColor::primary, QFont::Bold), 0,
        Qt::AlignHCenter);
    header->addWidget(SheetParts::text(QStringLiteral("Sync an existing project folder or create a new one."),
                                       TextStyle::callout, SemanticColor::secondary),
                      0, Qt::AlignHCenter);
    layout->addLayout(header);

    tabs_ = new CapsuleTabs;
    tabs_->tabBar()->addSymbolTab(QStringLiteral("folder.badge.plus"), QStringLiteral("Add Existing"));
    tabs_->tabBar()->addSymbolTab(QStringLiteral("plus.rectangle.on.folder"), QStringLiteral("Create New"));
    auto *tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(0, 0, 0, 20);
    tabRow->addWidget(tabs_, 0, Qt::AlignHCenter);
    layout->addLayout(tabRow);
    // The content follows the current tab however it moved: a click, the arrow keys, the wheel or a screen
    // reader's press. A click on the tab already current changes no index, yet "Add Existing" resets its flow then
    // too.
    const auto modeAt = [](int index) { return index == 1 ? Mode::create : Mode::existing; };
    connect(tabs_->tabBar(), &QTabBar::currentChanged, this, [this, modeAt](int index) {
        if (index >= 0)
            selectMode(modeAt(index));
    });
    connect(tabs_->tabBar(), &QTabBar::tabBarClicked, this, [this, modeAt](int index) {
        // A click on a different tab is left to currentChanged, because that tab is not yet
        // current here. Only a click on the tab that is already current runs selectMode from this
        // handler, so each click runs it once.
        if (index >= 0 && index == tabs_->tabBar()->currentIndex())
            selectMode(modeAt(index));
    });

    // Page 0 is the existing-folder flow and page 1 is the create flow, the same indexes
    // selectMode uses.
    content_ = new QStackedWidget;
    auto *contentBox = new QVBoxLayout;
    contentBox->setContentsMargins(24, 0, 24, 0);
    contentBox->addWidget(content_, 1);
    layout->addLayout(contentBox, 1);

    // Existing folder: selection, scanning, summary.
    existing_ = new QStackedWidget;
    auto *selection = new QWidget;
    auto *selectionLayout = new QVBoxLayout(selection);
    selectionLayout->setContentsMargins(0, 0, 0, 0);
    selectionLayout->setSpacing(16);
    auto *zone = new DropZone;
    dropZone_ = zone;
    selectionLayout->addWidget(zone);
    selectionLayout->addWidget(SheetParts::text(QStringLiteral("or"), TextStyle::body, SemanticColor::tertiary), 0,
                               Qt::AlignHCenter);
    chooseFolder_ = new QPushButton(QStringLiteral("Choose Folder..."));
    // Without this, a focused "Choose Folder..." would become the dialog default and answer
    // Return; showStep gives the default to the summary's add button instead.
    chooseFolder_->setAutoDefault(false);
    chooseFolder_->setAccessibleName(chooseFolder_->text());
    selectionLayout->addWidget(chooseFolder_, 0, Qt::AlignHCenter);
    selectionLayout->addStretch();
    existing_->addWidget(selection);
    connect(zone, &DropZone::foldersDropped, this, [this](const QStringList &folders) {
        // Each folder replaces the scan before it, so the last one dropped is summarised.
        for (const QString &folder : folders)
            startScan(folder);
    });
    connect(chooseFolder_, &QPushButton::clicked, this, &AddProjectSheet::chooseFolder);

    auto *scanningPage = new QWidget;
    auto *scanningLayout = new QVBoxLayout(scanningPage);
    scanningLayout->setSpacing(12);
    scanningLayout->addStretch();
    auto *progress = new QProgressBar;
    // A 0 to 0 range makes the bar an indefinite busy indicator, since the scan reports no
    // progress.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(160);
    progress->setAccessibleName(QStringLiteral("Scanning"));
    scanningLayout->addWidget(progress, 0, Qt::AlignHCenter);
    scanning_ = SheetParts::text(QString(), TextStyle::callout, SemanticColor::secondary);
    scanningLayout->addWidget(scanning_, 0, Qt::AlignHCenter);
    scanningLayout->addStretch();
    existing_->addWidget(scanningPage);

    // The page starts empty; showSummary puts a fresh FolderSummaryView into its layout for each
    // result.
    summaryPage_ = new QWidget;
    auto *summaryLayout = new QVBoxLayout(summaryPage_);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    existing_->addWidget(summaryPage_);
    content_->addWidget(existing_);

    // Create new: the name, then the save location.
    auto *create = new QWidget;
    auto *createLayout = new QVBoxLayout(create);
    createLayout->setContentsMargins(0, 0, 0, 0);
    createLayout->setSpacing(16);
    name_ = new VelkariTextField(QStringLiteral("Project Name"));
    createLayout->addWidget(name_);
    create_ = SheetParts::button(QStringLiteral("Choose Save Location"));
    create_->setIcon(Icons::tintedIcon(QStringLiteral("folder"), Theme::color(SemanticColor::primary, palette())));
    // The button stays disabled until the trimmed name is non-empty; the textChanged handler below
    // keeps it in step with the field.
    create_->setEnabled(false);
    createLayout->addWidget(create_);
    createLayout->addStretch();
    content_->addWidget(create);
    connect(name_, &VelkariTextField::textChanged, this,
            [this](const QString &text) { create_->setEnabled(!trimmedName(text).isEmpty()); });
    connect(create_, &QPushButton::clicked, this, &AddProjectSheet::createNewProject);

    // The label is hidden until setError is given a message; startScan clears it, and the add
    // paths set it when they fail.
    error_ = SheetParts::text(QString(), TextStyle::caption, SemanticColor::red);
    error_->setWordWrap(true);
    error_->setContentsMargins(24, 0, 24, 12);
    error_->hide();
    layout->addWidget(error_);

    connect(scanner_, &FolderScanner::finished, this, &AddProjectSheet::showSummary);
}

void AddProjectSheet::showSummary(const ProjectManager::FolderScanResult &result)
{
    // The previous summary is deleted before a new one is built; deleting null does nothing.
    delete summary_;
    summary_ = new FolderSummaryView(
        result, [this] { showStep(ExistingFlowStep::folderSelection); },
        [this, result] { confirmExistingFolder(result); });
    summaryPage_->layout()->addWidget(summary_);
    showStep(ExistingFlowStep::summary);
}

QString AddProjectSheet::errorMessage() const
{
    // While the label is hidden, no message is reported.
    return error_->isHidden() ? QString() : error_->text();
}

QString AddProjectSheet::scanningText() const
{
    return scanning_->text();
}

void AddProjectSheet::setError(const std::optional<QString> &message)
{
    // nullopt clears and hides the label; any message, even an empty one, makes it visible.
    error_->setText(message.value_or(QString()));
    error_->setVisible(message.has_value());
}

void AddProjectSheet::showStep(ExistingFlowStep step)
{
    step_ = step;
    // The page index is the enum value: folderSelection 0, scanning 1, summary 2.
    existing_->setCurrentIndex(int(step));
    if (summary_) {
        // Only the summary shown answers Return.
        summary_->addButton()->setDefault(step == ExistingFlowStep::summary);
    }
}

void AddProjectSheet::selectMode(Mode mode)
{
    mode_ = mode;
    // When called from outside with the other mode, this emits currentChanged, which re-enters
    // selectMode with the same mode and sets the same state again.
    tabs_->tabBar()->setCurrentIndex(mode == Mode::create ? 1 : 0);
    content_->setCurrentIndex(mode == Mode::create ? 1 : 0);
    // Only the existing-folder flow is reset: any scan is cancelled and the selection page is
    // shown, so returning to that tab always starts fresh.
    if (mode == Mode::existing) {
        scanner_->cancel();
        showStep(ExistingFlowStep::folderSelection);
    }
}

void AddProjectSheet::chooseFolder()
{
    if (!services_.folderPicker)
        return;
    // The sheet is checked after the picker returns, so if it was deleted while the picker was
    // open, no member is touched.
    const QPointer<AddProjectSheet> self(this);
    FolderPanelOptions options;
    options.title = QStringLiteral("Choose Folder"); // without one, the dialog says "Find Directory"
    const auto folder = services_.folderPicker->chooseFolder(this, options);
    if (!self || !folder)
        return;
    // A path that is not a directory is reported and no scan starts.
    if (!QFileInfo(*folder).isDir()) {
        setError(QStringLiteral("\"%1\" is not a folder.").arg(*folder));
        return;
    }
    startScan(*folder);
}

void AddProjectSheet::startScan(const QString &folderPath)
{
    // For example, "/home/x/Thesis" shows "Scanning Thesis...".
    scanning_->setText(QStringLiteral("Scanning %1...").arg(lastPathComponent(folderPath)));
    showStep(ExistingFlowStep::scanning);
    setError(std::nullopt);
    // The scanner cancels any earlier scan itself, so the latest call wins.
    scanner_->start(folderPath);
}

void AddProjectSheet::confirmExistingFolder(const ProjectManager::FolderScanResult &result)
{
    // added_ stops a second add after finish; without a project manager, nothing happens.
    if (added_ || !services_.projectManager)
        return;
    QString error;
    // On failure, the message filled in by addScannedFolder is shown and the sheet stays open on
    // the summary.
    Project *project = ProjectActions::addScannedFolder(services_, result, &error);
    if (!project) {
        setError(error);
        return;
    }
    finish(project);
}

void AddProjectSheet::createNewProject()
{
    const QString name = trimmedName(name_->text());
    if (added_ || name.isEmpty() || !services_.folderPicker)
        return;
    const QPointer<AddProjectSheet> self(this);
    const auto location = services_.folderPicker->chooseSaveLocation(
        this, SavePanelOptions{QStringLiteral("Choose Save Location"), name, true});
    // An empty location is treated like a cancelled picker.
    if (!self || !location || location->isEmpty() || !services_.projectManager)
        return;
    ProjectManager *manager = services_.projectManager;
    // A new project gets a new folder: adopting one that exists would sync files the person never chose to share.
    if (QFileInfo::exists(*location) || QFileInfo(*location).isSymLink()) {
        setError(QStringLiteral("\"%1\" already exists. Choose a new folder name.").arg(lastPathComponent(*location)));
        return;
    }
    // Without a model context, the conflict check sees an empty project list.
    const QList<Project *> all = manager->modelContext() ? manager->modelContext()->projects() : QList<Project *>();
    if (const auto conflict = ProjectListRules::folderConflict(*location, all)) {
        setError(*conflict);
        return;
    }
    Project *project = nullptr;
    // A creation failure thrown as std::exception is shown in the error label, and the sheet stays
    // open.
    try {
        project = manager->createNewProject(name, QUrl::fromLocalFile(*location));
    } catch (const std::exception &error) {
        setError(SheetParts::describe(error));
        return;
    }
    finish(project);
}

void AddProjectSheet::finish(Project *project)
{
    // A second press that arrives before the sheet has gone adds nothing.
    added_ = true;
    ProjectActions::afterProjectAdded(services_, queue_, project);
    // The dialog closes with the Accepted result.
    accept();
}

void AddProjectSheet::closeSheet()
{
    // The scan is cancelled so a late result cannot build a summary on the closed sheet.
    scanner_->cancel();
    QDialog::reject();
}

void AddProjectSheet::reject()
{
    // Escape and other rejects pass through closeSheet; it calls QDialog::reject directly, so this
    // override is not re-entered.
    closeSheet();
}

} // namespace velkari

#include "AddProjectSheet.moc"
