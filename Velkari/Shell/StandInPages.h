#pragma once

#include "Services.h"

#include <Project.h>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace velkari {

class PasswordAuthFlowManager;

// The label under which a health is shown everywhere.
QString healthLabel(SyncHealth health);

// The window's content while the stored session is being loaded: a busy indicator, and a line that says when the
// server cannot be reached.
class LoadingPage : public QWidget
{
    Q_OBJECT
public:
    explicit LoadingPage(QWidget *parent = nullptr);
    void setStatus(const QString &text);
    QString status() const;

private:
    QLabel *status_ = nullptr;
};

// A plain sign-in and account creation form, standing in until the full sign-in view is available.
class SignInForm : public QWidget
{
    Q_OBJECT
public:
    explicit SignInForm(const Services &services, QWidget *parent = nullptr);
    ~SignInForm() override;

private:
    void run(bool createAccount);

    Services services_;
    std::unique_ptr<PasswordAuthFlowManager> flow_;
    QLineEdit *email_ = nullptr;
    QLineEdit *password_ = nullptr;
    QLineEdit *firstName_ = nullptr;
    QLineEdit *lastName_ = nullptr;
    QPushButton *signIn_ = nullptr;
    QPushButton *createAccount_ = nullptr;
    QLabel *error_ = nullptr;
};

// Names the signed-in user and lists the visible projects with their health; redrawn on the services' signals.
class SignedInSummary : public QWidget
{
    Q_OBJECT
public:
    explicit SignedInSummary(const Services &services, QWidget *parent = nullptr);

    QString userText() const;
    QStringList rows() const;

private:
    void refresh();

    Services services_;
    QLabel *user_ = nullptr;
    QListWidget *list_ = nullptr;
    QList<QPointer<Project>> watched_;
};

// The main route's content until the main window's own views exist.
class MainPage : public QWidget
{
    Q_OBJECT
public:
    MainPage(const Services &services, std::function<void()> signOut, QWidget *parent = nullptr);
};

// The first-run flow's content until the onboarding views exist: sign in (or not), then "Open Velkari".
class OnboardingPage : public QWidget
{
    Q_OBJECT
public:
    OnboardingPage(const Services &services, QWidget *signInView, std::function<void()> finish,
                   QWidget *parent = nullptr);

private:
    void refresh();

    Services services_;
    QWidget *signIn_ = nullptr;
    SignedInSummary *summary_ = nullptr;
};

} // namespace velkari
