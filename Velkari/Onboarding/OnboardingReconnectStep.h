#pragma once

#include "ReconnectPlanner.h"
#include "Services.h"

#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velkari {

// One of the account's projects with the folder it will get on this computer: a checkbox, the name and role,
// the folder (found or new), and the buttons that change it. It keeps no state: the step redraws it from its row.
class ProjectReconnectCard : public QWidget
{
    Q_OBJECT
public:
    // `problem`: why the row cannot be confirmed as it is, shown under the folder; empty for none.
    ProjectReconnectCard(const ReconnectProject &row, const QString &problem, QWidget *parent = nullptr);

    // Shows whether the row is selected (dimmed when not) and why it cannot be confirmed, without a toggle signal.
    void showSelection(bool selected, const QString &problem);

    static QString roleLabel(const ServerProject &project);
    QString folderText() const;
    QString problemText() const;
    QCheckBox *checkBox() const { return check_; }
    QPushButton *changeButton() const { return change_; }
    // Absent while the folder is a new one.
    QPushButton *useDefaultButton() const { return useDefault_; }

Q_SIGNALS:
    void selectionToggled(bool selected);
    void chooseFolderRequested();
    void useDefaultRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QCheckBox *check_ = nullptr;
    QLabel *folder_ = nullptr;
    QLabel *problem_ = nullptr;
    QPushButton *change_ = nullptr;
    QPushButton *useDefault_ = nullptr;
};

// The reconnect step of the first-run flow: proposes a folder on this computer for each of the account's server
// projects, lets the person change them, and hands the confirmed rows back. It creates no project itself.
class OnboardingReconnectStep : public QWidget
{
    Q_OBJECT
public:
    OnboardingReconnectStep(const Services &services, QList<ServerProject> serverProjects, QString defaultSyncFolder,
                            std::function<void(QList<ReconnectProject>)> onContinue, std::function<void()> onSkip,
                            QWidget *parent = nullptr);

    const QList<ReconnectProject> &projects() const { return projects_; }
    QList<ReconnectProject> selectedProjects() const;
    QString currentDefaultFolder() const { return currentDefaultFolder_; }
    bool isScanning() const { return isScanning_; }
    QList<ProjectReconnectCard *> cards() const { return cards_; }
    QPushButton *confirmButton() const { return confirm_; }
    QPushButton *skipButton() const { return skip_; }
    QString headerText() const;
    QString syncFolderText() const;

    // Proposes a folder for every server project; replaces the rows and the choices made before.
    void scanForExistingFolders();
    // Asks for another place for each parent folder that cannot be used, then hands over the selected rows.
    void confirmAndSync();
    void chooseDefaultFolder();
    void chooseFolder(qsizetype row);
    void useDefault(qsizetype row);
    void setSelected(qsizetype row, bool selected);

protected:
    void showEvent(QShowEvent *event) override;

private:
    ReconnectPlanner planner() const;
    QString problem(qsizetype row) const;
    void rebuild();
    void updateConfirm();

    Services services_;
    QList<ServerProject> serverProjects_;
    std::function<void(QList<ReconnectProject>)> onContinue_;
    std::function<void()> onSkip_;

    QList<ReconnectProject> projects_;
    QString currentDefaultFolder_;
    bool isScanning_ = true;
    // A folder choice the planner refused, by row id, shown on that card until the row changes again.
    QHash<QString, QString> refusals_;

    QLabel *header_ = nullptr;
    QLabel *syncFolder_ = nullptr;
    QWidget *progress_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *cardsLayout_ = nullptr;
    QList<ProjectReconnectCard *> cards_;
    QPushButton *skip_ = nullptr;
    QPushButton *confirm_ = nullptr;
};

// Draws a rounded panel of the translucent material behind a widget's content.
void paintPanel(QWidget *widget, qreal radius);

} // namespace velkari
