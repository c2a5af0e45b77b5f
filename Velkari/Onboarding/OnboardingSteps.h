#pragma once

#include "Services.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;

namespace velkari {

class AuthClient;

// The first screen of the first-run flow: the application's icon, what it does, and "Get Started".
class OnboardingWelcomeStep : public QWidget
{
    Q_OBJECT
public:
    explicit OnboardingWelcomeStep(std::function<void()> onContinue, QWidget *parent = nullptr);

    static constexpr int maxWidth = 560;
};

// The last screen: set-up is done, worded by whether somebody is signed in, and "Open Velkari".
class OnboardingCompletionStep : public QWidget
{
    Q_OBJECT
public:
    OnboardingCompletionStep(const Services &services, std::function<void()> onFinish, QWidget *parent = nullptr);

    QString title() const;
    QString subtitle() const;

private:
    void refresh();

    QPointer<AuthClient> client_;
    QLabel *title_ = nullptr;
    QLabel *subtitle_ = nullptr;
};

// The big button of the onboarding screens: a 200 x 20 label area in the prominent style.
QWidget *makeOnboardingButton(const QString &text, std::function<void()> action, QWidget *parent);

} // namespace velkari
