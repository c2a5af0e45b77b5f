#pragma once

#include "ServerRequestQueue.h"

#include <ProjectManager.h>
#include <Services.h>

#include <QDialog>
#include <QPointer>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace velkari {

class CapsuleTabs;
class CloseButton;
class FolderScanner;
class FolderSummaryView;
class Project;
class VelkariTextField;

// The sheet that adds a project: "Add Existing" scans a chosen or dropped folder and shows its summary before adding
// it; "Create New" makes a new folder under a chosen location. Either way the new project is watched, synced when
// automatic sync is on, and registered on the server.
class AddProjectSheet : public QDialog
{
    Q_OBJECT
public:
    enum class Mode { existing, create };
    enum class ExistingFlowStep { folderSelection, scanning, summary };

    AddProjectSheet(const Services &services, ServerRequestQueue *queue, QWidget *parent = nullptr);

    static constexpr int sheetWidth = 480;
    static constexpr int sheetHeight = 420;

    Mode mode() const { return mode_; }
    ExistingFlowStep existingStep() const { return step_; }
    QString errorMessage() const;
    QString scanningText() const;
    FolderSummaryView *summaryView() const { return summary_; }
    QPushButton *chooseFolderButton() const { return chooseFolder_; }
    QPushButton *createButton() const { return create_; }
    VelkariTextField *nameField() const { return name_; }
    CloseButton *closeButton() const { return close_; }
    QWidget *dropZone() const { return dropZone_; }

    void selectMode(Mode mode);
    void startScan(const QString &folderPath);
    // Shows what a scan found, with "Back" and "Add Project".
    void showSummary(const ProjectManager::FolderScanResult &result);
    void confirmExistingFolder(const ProjectManager::FolderScanResult &result);
    void createNewProject();
    // Cancels the scan and closes the sheet; Escape does the same.
    void closeSheet();
    void reject() override;

    // The name without the spaces and tabs around it; line breaks stay.
    static QString trimmedName(const QString &name);

private:
    void setError(const std::optional<QString> &message);
    void showStep(ExistingFlowStep step);
    void chooseFolder();
    void finish(Project *project);

    Services services_;
    QPointer<ServerRequestQueue> queue_;
    Mode mode_ = Mode::existing;
    ExistingFlowStep step_ = ExistingFlowStep::folderSelection;
    FolderScanner *scanner_ = nullptr;
    bool added_ = false;

    CloseButton *close_ = nullptr;
    CapsuleTabs *tabs_ = nullptr;
    QStackedWidget *content_ = nullptr;
    QStackedWidget *existing_ = nullptr;
    QWidget *dropZone_ = nullptr;
    QPushButton *chooseFolder_ = nullptr;
    QLabel *scanning_ = nullptr;
    QWidget *summaryPage_ = nullptr;
    FolderSummaryView *summary_ = nullptr;
    VelkariTextField *name_ = nullptr;
    QPushButton *create_ = nullptr;
    QLabel *error_ = nullptr;
};

} // namespace velkari
