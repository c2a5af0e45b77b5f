#pragma once

#include "AddProjectSheet.h"
#include "ServerRequestQueue.h"

#include <Services.h>
#include <SidebarItem.h>

#include <QPointer>
#include <QSize>
#include <QWidget>

#include <optional>

class QLabel;
class QSplitter;
class QStackedWidget;

namespace velkari {

class ProjectDetailView;
class SidebarView;

// The main route's content: the sidebar beside the detail of what it selects (a project, the settings, or a
// placeholder), and the add project sheet. It owns the selection, gives it to the application's commands, and
// drops it when the selected project goes away. It also keeps the server requests that could not be sent and sends
// them again when a server session starts.
class MainContentView : public QWidget
{
    Q_OBJECT
public:
    explicit MainContentView(const Services &services, QWidget *parent = nullptr);
    ~MainContentView() override;

    std::optional<SidebarItem> selection() const { return selection_; }
    void setSelection(const std::optional<SidebarItem> &selection);
    void validateSelection();

    SidebarView *sidebar() const { return sidebar_; }
    QSplitter *splitter() const { return splitter_; }
    QWidget *detail() const;
    AddProjectSheet *addSheet() const { return addSheet_; }
    // The selected project's page, while a project is selected.
    ProjectDetailView *projectDetail() const;
    ServerRequestQueue *requestQueue() const { return queue_; }
    void showAddProject();

    // The detail column's title: the placeholder's, the project's name (or "Project Not Found"), or "Settings".
    QString detailTitle() const;

    static constexpr int sidebarMinimumWidth = 200;
    static constexpr int sidebarIdealWidth = 240;
    static constexpr int sidebarMaximumWidth = 320;
    // The smallest the content gets: the sidebar and a project's detail with its switch, figures and sharing rows
    // all in view, and still within a 1,024 by 600 screen with the window's frame and menu bar.
    static constexpr QSize minimumContentSize{760, 460};

signals:
    // Something the person must know that needs no answer (a server that could not be told).
    void noticeRequested(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showDetail();
    void retryServerRequests();

    Services services_;
    std::optional<SidebarItem> selection_;
    ServerRequestQueue *queue_ = nullptr;
    SidebarView *sidebar_ = nullptr;
    QSplitter *splitter_ = nullptr;
    QStackedWidget *detail_ = nullptr;
    QWidget *placeholder_ = nullptr;
    QPointer<ProjectDetailView> projectDetail_;
    QWidget *settingsPage_ = nullptr;
    QPointer<AddProjectSheet> addSheet_;
    QPointer<QObject> publishedWindow_;
};

} // namespace velkari
