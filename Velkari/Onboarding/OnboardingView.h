#pragma once

#include "ReconnectPlanner.h"
#include "Services.h"

#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

class QParallelAnimationGroup;

namespace velkari {

class AuthClient;

// The first-run flow of the main window: welcome, sign-in (or creating an account), reconnecting the account's
// server projects to folders on this computer, and completion. Once the person confirms the reconnect step, the
// projects are joined here and start watching and syncing.
class OnboardingView : public QWidget
{
    Q_OBJECT
public:
    enum class Step { welcome = 0, signIn = 1, reconnect = 2, completion = 3 };

    // `markCompleted` records that the flow is finished; `onComplete` runs after it.
    OnboardingView(const Services &services, std::function<void()> markCompleted, std::function<void()> onComplete,
                   QWidget *parent = nullptr);
    ~OnboardingView() override;

    // How long the reconnect step waits, after a sign-in, for the shell to make the REST client.
    static std::chrono::milliseconds apiClientWait;

    Step currentStep() const { return step_; }
    // The current step's screen.
    QWidget *stepWidget() const { return stepWidget_; }
    const QList<ServerProject> &serverProjects() const { return serverProjects_; }
    const QStringList &reconnectFailures() const { return reconnectFailures_; }
    // The "Some Projects Failed" alert while it is shown.
    QMessageBox *failureAlert() const { return alert_; }

    // Lists the account's projects (waiting for the REST client first) and moves to reconnect or completion.
    QCoro::Task<> fetchServerProjects();
    void processReconnect(const QList<ReconnectProject> &rows);
    void finishOnboarding();

Q_SIGNALS:
    void currentStepChanged(velkari::OnboardingView::Step step);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setStep(Step step);
    QWidget *makeStep(Step step);
    QString defaultSyncFolder() const;
    void onClientUserChanged();
    void setReconnectFailures(QStringList failures);

    Services services_;
    std::function<void()> markCompleted_;
    std::function<void()> onComplete_;
    QPointer<AuthClient> client_;
    bool hadUser_ = false;
    bool appeared_ = false;

    Step step_ = Step::welcome;
    QList<ServerProject> serverProjects_;
    QStringList reconnectFailures_;

    QWidget *stepWidget_ = nullptr;
    QPointer<QWidget> leaving_;
    QParallelAnimationGroup *transition_ = nullptr;
    QPointer<QMessageBox> alert_;
};

} // namespace velkari
