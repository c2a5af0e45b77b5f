#pragma once

#include "RemoveProjectSheet.h"
#include "ServerRequestQueue.h"

#include <ProjectManager.h>
#include <Services.h>
#include <SidebarItem.h>

#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QListView;
class QListWidget;
class QModelIndex;
class QStackedWidget;
class QToolButton;

namespace velkari {

class FolderScanner;
class FolderSummaryView;
class Project;
class ProjectListModel;

// The review shown after a folder is dropped on the sidebar: the folder's summary, and the error of a failed add.
class DropReviewSheet : public QDialog
{
    Q_OBJECT
public:
    DropReviewSheet(const ProjectManager::FolderScanResult &result, std::function<void()> onConfirm,
                    QWidget *parent = nullptr);

    static constexpr int sheetWidth = 480;
    static constexpr int sheetHeight = 380;

    FolderSummaryView *summary() const { return summary_; }
    void setError(const std::optional<QString> &message);
    QString errorMessage() const;

private:
    FolderSummaryView *summary_ = nullptr;
    QLabel *error_ = nullptr;
};

// The main window's sidebar: the signed-in user's projects under "Projects", kept live by its model, the
// "Settings" entry at the bottom, the add button, each row's "Remove" entry, and a drop target for folders.
class SidebarView : public QWidget
{
    Q_OBJECT
public:
    SidebarView(const Services &services, ServerRequestQueue *queue, QWidget *parent = nullptr);

    // Shows `selection` as selected; nothing is announced.
    void setSelection(const std::optional<SidebarItem> &selection);
    std::optional<SidebarItem> selection() const { return selection_; }

    ProjectListModel *model() const { return model_; }
    QListView *projectList() const { return list_; }
    QListWidget *settingsList() const { return settings_; }
    QToolButton *addButton() const { return add_; }
    QLabel *emptyText() const { return empty_; }
    RemoveProjectSheet *removeSheet() const { return removeSheet_; }
    // The row menu while it is open.
    QMenu *rowMenu() const { return rowMenu_; }
    DropReviewSheet *reviewSheet() const { return review_; }

    // The removal sheet for a project (the row's "Remove").
    void requestRemoval(Project *project);
    // Runs the removal the sheet confirmed.
    void confirmRemoveProject(Project *project);
    // A drop on the project list: the first item, when it is a folder, is scanned and reviewed.
    void handleFolderDrop(const QList<QUrl> &urls);
    void addDroppedProject(const ProjectManager::FolderScanResult &result);

signals:
    // The person selected something, or the sidebar changed the selection itself (after an add or a removal).
    void selectionRequested(const std::optional<velkari::SidebarItem> &selection);
    void addProjectRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateEmptyState();
    // The menu of the row at `index` ("Remove"), at `globalPos` or else over the row.
    void showRowMenu(const QModelIndex &index, std::optional<QPoint> globalPos = std::nullopt);
    void showReview(const ProjectManager::FolderScanResult &result);

    Services services_;
    QPointer<ServerRequestQueue> queue_;
    std::optional<SidebarItem> selection_;
    ProjectListModel *model_ = nullptr;
    QListView *list_ = nullptr;
    QWidget *listViewport_ = nullptr;
    QLabel *empty_ = nullptr;
    QStackedWidget *listStack_ = nullptr;
    QListWidget *settings_ = nullptr;
    QToolButton *add_ = nullptr;
    FolderScanner *dropScanner_ = nullptr;
    QPointer<RemoveProjectSheet> removeSheet_;
    QPointer<QMenu> rowMenu_;
    QPointer<DropReviewSheet> review_;
    bool settingSelection_ = false;
};

} // namespace velkari
