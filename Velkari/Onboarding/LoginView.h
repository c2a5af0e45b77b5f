#pragma once

#include "AuthClient.h"
#include "LoginForm.h"
#include "Services.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QVariantAnimation;

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace velkari {

class CapsuleTabs;
class CloseButton;
class PasswordAuthFlowManager;
class PrimaryButton;
class VelkariSecureField;
class VelkariTextField;

// The screen through which a person signs in with an e-mail address and a password, or creates an account. Shown
// embedded on the sign-in route and in onboarding, where it never closes itself (its host moves on once somebody
// is signed in), or as a sheet in the settings, where it has a close button and closes itself after a sign-in.
// It owns the form's model, so typed values live as long as the view.
class LoginView : public QWidget
{
    Q_OBJECT
public:
    enum class Presentation { embedded, sheet };

    // Embedded: the sign-in route and onboarding.
    explicit LoginView(const Services &services, QWidget *parent = nullptr);
    LoginView(const Services &services, Presentation presentation, QWidget *parent = nullptr);
    ~LoginView() override;

    static constexpr int viewWidth = 480;

    bool isEmbedded() const { return m_presentation == Presentation::embedded; }
    LoginMode mode() const { return m_mode; }
    // What the tab buttons do: switch to the mode (or stay) and clear the error text.
    void selectMode(LoginMode mode);

    PasswordAuthFlowManager *flowManager() const { return m_flow; }
    bool isFormValid() const;

    // Sends the form when it is valid and nothing is under way, and returns at once.
    void submit();

    QSize sizeHint() const override;

Q_SIGNALS:
    void modeChanged(velkari::LoginMode mode);
    // The sheet asked to close (close button, Escape, or somebody signed in); once per view. Never when embedded.
    void dismissed();

private:
    QCoro::Task<> runSubmit(LoginMode mode);
    void signedIn();
    void dismiss();
    void onClientUserChanged();
    void refreshForm();
    void showError();
    void applyMode(bool animated);

    Services m_services;
    Presentation m_presentation;
    LoginMode m_mode = LoginMode::signIn;
    QPointer<AuthClient> m_client;
    PasswordAuthFlowManager *m_flow;
    std::optional<AuthUserRecord> m_lastUser;
    bool m_dismissed = false;

    QLabel *m_headerTitle = nullptr;
    CapsuleTabs *m_tabs = nullptr;
    QWidget *m_nameRow = nullptr;
    VelkariTextField *m_firstName = nullptr;
    VelkariTextField *m_lastName = nullptr;
    VelkariTextField *m_email = nullptr;
    VelkariSecureField *m_password = nullptr;
    QWidget *m_errorRow = nullptr;
    QLabel *m_errorText = nullptr;
    QGraphicsOpacityEffect *m_errorOpacity = nullptr;
    QPropertyAnimation *m_errorFade = nullptr;
    PrimaryButton *m_submit = nullptr;
    CloseButton *m_close = nullptr;
    QVariantAnimation *m_resize = nullptr;
};

} // namespace velkari

Q_DECLARE_METATYPE(velkari::LoginMode)
