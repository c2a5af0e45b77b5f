/*
 * Runs the first-run flow with one visible step widget at a time, which setStep replaces with a
 * sliding, fading transition. Welcome leads to sign-in. A new sign-in on that step, or a user
 * already signed in when the view first appears, starts fetchServerProjects. It waits for the REST
 * client, lists the account's projects and moves to reconnect when there are any, otherwise to
 * completion. The reconnect step hands its confirmed rows to processReconnect, which joins each
 * project in its folder, corrects the role, schedules watching and starts sync. It then shows one
 * alert naming any failures. Finishing calls markCompleted and then onComplete.
 */
#include "OnboardingView.h"

#include "AuthManager.h"
#include "ConsoleOutput.h"
#include "ErrorDescription.h"
#include "LoginView.h"
#include "ModelContext.h"
#include "OnboardingReconnectStep.h"
#include "OnboardingSteps.h"
#include "Project.h"
#include "ProjectFileCoordinator.h"
#include "ProjectManager.h"
#include "StoreErrors.h"
#include "SyncManager.h"
#include "Theme.h"
#include "VelkariAPIClient.h"

#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QMessageBox>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace velkari {

// Long enough for the shell to make the client after a sign-in on a slow start, short enough that nobody waits
// on a client that will never come (the person signed out meanwhile).
std::chrono::milliseconds OnboardingView::apiClientWait{15000};

namespace {

// Duration of both the slide and the fade in each step transition, in milliseconds.
constexpr int transitionMs = 350;

} // namespace

OnboardingView::OnboardingView(const Services &services, std::function<void()> markCompleted,
                               std::function<void()> onComplete, QWidget *parent)
    : QWidget(parent), services_(services), markCompleted_(std::move(markCompleted)), onComplete_(std::move(onComplete))
{
    if (services_.authManager)
        client_ = services_.authManager->clerk();
    // hadUser_ records whether somebody is signed in at construction, so onClientUserChanged can
    // tell a fresh sign-in from other changes of user.
    if (client_) {
        hadUser_ = client_->currentUser().has_value();
        connect(client_, &AuthClient::currentUserChanged, this, &OnboardingView::onClientUserChanged);
    }
    // The first step appears without animation; resizeEvent keeps it filling the view.
    stepWidget_ = makeStep(step_);
    stepWidget_->setGeometry(rect());
}

OnboardingView::~OnboardingView() = default;

void OnboardingView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // showEvent runs on every show; appeared_ limits the automatic fetch to the first one.
    if (appeared_)
        return;
    appeared_ = true;
    // Somebody already signed in (the welcome shown again from the menu): straight on once the server answers.
    if (client_ && client_->currentUser())
        fetchServerProjects();
}

void OnboardingView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // While a transition runs, its position animation drives the step's pos, so a resize leaves it
    // alone. The finished handler then sets the geometry to rect().
    if (!transition_ || transition_->state() != QAbstractAnimation::Running)
        stepWidget_->setGeometry(rect());
}

void OnboardingView::onClientUserChanged()
{
    // Only a change from no user to a user counts as a sign-in. If hadUser_ is false and a user
    // now exists, signedIn is true. A sign-out, or a switch from one user to another, gives false.
    const bool hasUser = client_ && client_->currentUser().has_value();
    const bool signedIn = hasUser && !hadUser_;
    hadUser_ = hasUser;
    // Fetching only from the sign-in step means a change of user during reconnect or completion
    // starts no second fetch.
    if (signedIn && step_ == Step::signIn)
        fetchServerProjects();
}

QString OnboardingView::defaultSyncFolder() const
{
    // The project manager's default folder comes first; without a manager, the platform's
    // downloads folder is proposed.
    if (services_.projectManager)
        return services_.projectManager->defaultSyncFolderURL().toLocalFile();
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QWidget *OnboardingView::makeStep(Step step)
{
    QWidget *widget = nullptr;
    switch (step) {
    case Step::welcome:
        // The lambdas capture this. Every step widget is a child of the view, so the view outlives
        // the callbacks.
        widget = new OnboardingWelcomeStep([this] { setStep(Step::signIn); }, this);
        break;
    case Step::signIn: {
        widget = new QWidget(this);
        auto *layout = new QVBoxLayout(widget);
        layout->setSpacing(20);
        layout->addStretch(1);
        // LoginView performs the sign-in; this view learns of it only through currentUserChanged.
        layout->addWidget(new LoginView(services_, LoginView::Presentation::embedded, widget), 0, Qt::AlignHCenter);
        auto *skip = new QPushButton(tr("Skip for now"), widget);
        skip->setFlat(true);
        skip->setFont(Theme::font(TextStyle::callout));
        QPalette palette = skip->palette();
        palette.setColor(QPalette::ButtonText, Theme::color(SemanticColor::secondary, palette));
        skip->setPalette(palette);
        skip->setCursor(Qt::PointingHandCursor);
        skip->setAccessibleName(skip->text());
        // Skipping sign-in goes straight to completion, past reconnect.
        connect(skip, &QPushButton::clicked, this, [this] { setStep(Step::completion); });
        layout->addWidget(skip, 0, Qt::AlignHCenter);
        layout->addStretch(1);
        break;
    }
    case Step::reconnect:
        // The reconnect step gets serverProjects_ as fetched. Confirming processes the rows and
        // then completes; skipping completes without joining anything.
        widget = new OnboardingReconnectStep(
            services_, serverProjects_, defaultSyncFolder(),
            [this](QList<ReconnectProject> rows) {
                processReconnect(rows);
                setStep(Step::completion);
            },
            [this] { setStep(Step::completion); }, this);
        break;
    case Step::completion:
        widget = new OnboardingCompletionStep(
            services_, [this] { finishOnboarding(); }, this);
        break;
    }
    widget->setObjectName(QStringLiteral("onboardingStep"));
    return widget;
}

void OnboardingView::setStep(Step step)
{
    // Asking for the current step again does nothing, so a repeated request neither rebuilds the
    // widget nor animates.
    if (step == step_)
        return;
    step_ = step;

    // An unfinished transition is stopped and deleted together with its animations. The widget it
    // was bringing in becomes the one that now leaves.
    if (transition_) {
        transition_->stop();
        delete transition_;
        transition_ = nullptr;
    }
    // The widget still sliding out from an interrupted transition is discarded now.
    if (leaving_)
        leaving_->deleteLater();

    QWidget *old = stepWidget_;
    leaving_ = old;
    stepWidget_ = makeStep(step);
    // At least 1 pixel, so even a view of zero width gets an off-screen start position that
    // differs from the end.
    const int width = std::max(this->width(), 1);
    // Placed one width to the right before it is shown, so it does not appear over the old step at
    // the origin.
    stepWidget_->setGeometry(rect().translated(width, 0));
    stepWidget_->show();

    // The new step slides in from the trailing edge while the old one leaves to the leading edge, both fading.
    transition_ = new QParallelAnimationGroup(this);
    // Each widget gets a fresh opacity effect. setGraphicsEffect gives the effect to the widget
    // and deletes any effect it had before, such as one left by an interrupted transition.
    auto slide = [this](QWidget *widget, QPoint from, QPoint to, qreal fadeFrom, qreal fadeTo) {
        auto *opacity = new QGraphicsOpacityEffect(widget);
        opacity->setOpacity(fadeFrom);
        widget->setGraphicsEffect(opacity);
        auto *move = new QPropertyAnimation(widget, "pos");
        move->setStartValue(from);
        move->setEndValue(to);
        auto *fade = new QPropertyAnimation(opacity, "opacity");
        fade->setStartValue(fadeFrom);
        fade->setEndValue(fadeTo);
        for (QPropertyAnimation *animation : {move, fade}) {
            animation->setDuration(transitionMs);
            animation->setEasingCurve(QEasingCurve::InOutQuad);
            transition_->addAnimation(animation);
        }
    };
    // With a width of 800, the new step moves from x 800 to 0 and the old one from 0 to -800, both
    // over 350 ms.
    slide(stepWidget_, QPoint(width, 0), QPoint(0, 0), 0.0, 1.0);
    if (old)
        slide(old, QPoint(0, 0), QPoint(-width, 0), 1.0, 0.0);
    QWidget *arriving = stepWidget_;
    // arriving pins the widget this transition brought in. Only while it is still the current step
    // are its effect removed and its geometry reset to the whole view.
    connect(transition_, &QAbstractAnimation::finished, this, [this, arriving] {
        // leaving_ is a QPointer, so a widget that is already gone is skipped.
        if (leaving_)
            leaving_->deleteLater();
        if (arriving == stepWidget_) {
            stepWidget_->setGraphicsEffect(nullptr);
            stepWidget_->setGeometry(rect());
        }
    });
    transition_->start();
    // Emitted when the transition starts, not when it ends.
    emit currentStepChanged(step_);
}

QCoro::Task<> OnboardingView::fetchServerProjects()
{
    // The coroutine can resume after the view is destroyed; self then becomes null, and each
    // resumption checks it before touching members.
    const QPointer<OnboardingView> self(this);
    // The source is guarded as well, because it can be destroyed during the wait.
    const QPointer<APIClientSource> source = services_.apiClient;
    std::shared_ptr<VelkariAPIClient> client = source ? source->current() : nullptr;
    // The shell makes the client a moment after the sign-in: wait for it rather than skip the reconnect step.
    const auto deadline = std::chrono::steady_clock::now() + apiClientWait;
    while (!client && source) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each wait gets only what remains of one overall deadline. With 15000 ms, a changed
        // signal after 4000 ms that still brings no client leaves about 11000 ms for the next
        // wait.
        if (remaining.count() <= 0)
            break;
        // Resumes on the signal or when the time runs out, whichever comes first; either way the
        // loop reads the client again.
        co_await qCoro(source.data(), &APIClientSource::changed, remaining);
        if (!self)
            co_return;
        client = source ? source->current() : nullptr;
    }
    // No client within the wait, or no source at all, finishes the flow without a reconnect step.
    if (!client) {
        setStep(Step::completion);
        co_return;
    }

    QList<ServerProject> projects;
    try {
        // The shared_ptr keeps this REST client alive across the await, even if the source
        // replaces it.
        projects = co_await client->listProjects();
    } catch (const std::exception &) {
        if (self)
            self->setStep(Step::completion);
        co_return;
    }
    if (!self)
        co_return;
    if (projects.isEmpty()) {
        self->setStep(Step::completion);
        co_return;
    }
    // Stored before setStep, because makeStep passes serverProjects_ to the reconnect step it
    // builds.
    self->serverProjects_ = projects;
    self->setStep(Step::reconnect);
}

void OnboardingView::processReconnect(const QList<ReconnectProject> &rows)
{
    ProjectManager *manager = services_.projectManager;
    // Without a manager, no row is tried and one internal error is reported as the only failure.
    if (!manager) {
        writeOutputLine(QStringLiteral("⚠️ [Reconnect] projectManager is nil — cannot create projects"));
        setReconnectFailures({tr("Internal error: project manager not available")});
        return;
    }
    int successes = 0;
    QStringList failed;
    // Rows are handled one at a time. A row that throws is recorded by name, and the remaining
    // rows still go ahead.
    for (const ReconnectProject &row : rows) {
        const QString name = row.serverProject.name;
        const QString path = row.resolution.path;
        writeOutputLine(QStringLiteral("🔄 [Reconnect] Processing \"%1\" → %2").arg(name, path));
        Project *project = nullptr;
        try {
            project = manager->joinProjectInFolder(row.serverProject.id, name, QUrl::fromLocalFile(path));
        } catch (const std::exception &error) {
            writeOutputLine(
                QStringLiteral("❌ [Reconnect] Failed to reconnect \"%1\": %2").arg(name, describeError(error)));
            failed.append(name);
            continue;
        }
        ++successes;
        // The server knows the role: an owner reconnecting their own project stays its owner.
        if (project->role() != row.serverProject.role) {
            // The role is written only when it differs. A failed save is swallowed, so a store
            // error does not count an otherwise joined project as failed.
            project->setRole(row.serverProject.role);
            if (services_.modelContext) {
                try {
                    services_.modelContext->save();
                } catch (const StoreError &) {
                    // The change stays pending and goes out with a later save.
                }
            }
        }
        writeOutputLine(QStringLiteral("✅ [Reconnect] \"%1\" ready (id=%2, userId=%3)")
                            .arg(name, project->id().toString(QUuid::WithoutBraces).toUpper(),
                                 project->userId().value_or(QStringLiteral("nil"))));
        // Watching starts after the room client exists, so the file bridge attaches to it.
        if (services_.fileCoordinator) {
            // Guarded copies are captured because the deferred call can run after the coordinator
            // or the manager is gone. The project is fetched again by id rather than held as a
            // pointer.
            const QPointer<ProjectFileCoordinator> coordinator = services_.fileCoordinator;
            const QPointer<ProjectManager> projects = manager;
            const QUuid id = project->id();
            // A zero-delay single shot runs once control is back in the event loop, after this
            // method and the following setStep return. Its context is the coordinator, so it is
            // dropped if the coordinator is destroyed first.
            QTimer::singleShot(0, coordinator, [coordinator, projects, id] {
                if (!coordinator || !projects)
                    return;
                if (Project *joined = projects->fetchProject(id))
                    coordinator->startWatching(joined);
            });
        }
        // Sync starts only for projects with auto-sync on, and only when a sync manager exists.
        if (project->autoSyncEnabled() && services_.syncManager)
            services_.syncManager->startSync(project);
    }
    writeOutputLine(QStringLiteral("📊 [Reconnect] Done: %1 succeeded, %2 failed").arg(successes).arg(failed.size()));
    // On full success the list is empty: the stored failures are cleared and no alert appears.
    setReconnectFailures(failed);
}

void OnboardingView::setReconnectFailures(QStringList failures)
{
    reconnectFailures_ = std::move(failures);
    if (reconnectFailures_.isEmpty())
        return;
    // An alert still open from an earlier call is replaced, so at most one is shown.
    if (alert_)
        alert_->deleteLater();
    auto *alert = new QMessageBox(QMessageBox::Warning, tr("Some Projects Failed"),
                                  tr("Could not reconnect: ") + reconnectFailures_.join(QStringLiteral(", ")) +
                                      tr(". You can add them manually from the main window."),
                                  QMessageBox::NoButton, this);
    // Plain text, so project names containing markup characters appear literally.
    alert->setTextFormat(Qt::PlainText);
    // The only button has the reject role, so Escape ends the alert the same way a click does.
    alert->addButton(tr("OK"), QMessageBox::RejectRole);
    // Deleted on close; alert_ is a QPointer, so failureAlert returns null afterwards.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // However the alert closes, the list is emptied and it does not come back.
    connect(alert, &QDialog::finished, this, [this] { reconnectFailures_.clear(); });
    alert_ = alert;
    // open() does not block. processReconnect returns at once, and the caller's move to completion
    // happens while the alert is up.
    alert->open();
}

void OnboardingView::finishOnboarding()
{
    // Recording completion comes before onComplete runs; either callback may be empty.
    if (markCompleted_)
        markCompleted_();
    if (onComplete_)
        onComplete_();
}

} // namespace velkari
