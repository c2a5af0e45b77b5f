/*
 * Builds the sign-in view: a header, tabs for signing in and creating an account, name, e-mail and
 * password fields, an error row and a submit button. All of these are kept in step with a
 * PasswordAuthFlowManager that holds the typed values, the loading state and the error. Field
 * edits go to the flow manager, whose change signals write the values back and re-run refreshForm,
 * which enables the button only for a valid form that is not already loading. Submitting runs
 * sign-in or sign-up as a coroutine. Success, or the auth client reporting a new user, refreshes
 * the auth state and dismisses the view unless it is embedded.
 */
#include "LoginView.h"

#include "AuthManager.h"
#include "CapsuleTabs.h"
#include "CloseButton.h"
#include "Icons.h"
#include "PasswordAuthFlowManager.h"
#include "PrimaryButton.h"
#include "TextFields.h"
#include "Theme.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace velkari {

namespace {

constexpr int errorSymbolSize = 11;

QLabel *makeLabel(const QString &text, const QFont &font, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    return label;
}

void setForeground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

} // namespace

// Without a presentation the view is embedded: it has no close button, no Escape shortcut, and
// dismiss does nothing.
LoginView::LoginView(const Services &services, QWidget *parent) : LoginView(services, Presentation::embedded, parent) {}

// The client is the auth manager's when there is a manager that has one, otherwise the shared
// client. The flow manager is built on that client and parented to the view.
LoginView::LoginView(const Services &services, Presentation presentation, QWidget *parent)
    : QWidget(parent), m_services(services), m_presentation(presentation),
      m_client(services.authManager && services.authManager->clerk() ? services.authManager->clerk()
                                                                     : AuthClient::shared()),
      m_flow(new PasswordAuthFlowManager(m_client, this))
{
    setFixedWidth(viewWidth);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Only a presented view can be closed, by its button or by Escape pressed anywhere inside it.
    if (!isEmbedded()) {
        auto *closeRow = new QHBoxLayout;
        closeRow->setContentsMargins(0, 16, 16, 0);
        closeRow->addStretch(1);
        m_close = new CloseButton(this);
        closeRow->addWidget(m_close);
        root->addLayout(closeRow);
        connect(m_close, &QAbstractButton::clicked, this, &LoginView::dismiss);
        auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        escape->setContext(Qt::WidgetWithChildrenShortcut);
        connect(escape, &QShortcut::activated, this, &LoginView::dismiss);
    }

    auto *header = new QVBoxLayout;
    header->setContentsMargins(0, 0, 0, 16);
    header->setSpacing(6);
    m_headerTitle = makeLabel(QString(), Theme::font(TextStyle::title2, QFont::Bold), this);
    m_headerTitle->setAlignment(Qt::AlignCenter);
    header->addWidget(m_headerTitle);
    auto *subtitle =
        makeLabel(tr("Sign in to sync your projects across devices."), Theme::font(TextStyle::callout), this);
    subtitle->setAlignment(Qt::AlignCenter);
    setForeground(subtitle, Theme::color(SemanticColor::secondary, palette()));
    header->addWidget(subtitle);
    root->addLayout(header);

    auto *tabsRow = new QHBoxLayout;
    tabsRow->setContentsMargins(0, 0, 0, 20);
    m_tabs = new CapsuleTabs(this);
    for (const LoginMode mode : loginModes()) {
        const LoginModeInfo info = loginModeInfo(mode);
        m_tabs->tabBar()->addSymbolTab(info.symbol, info.title);
    }
    m_tabs->tabBar()->setAccessibleName(tr("Sign-in mode"));
    tabsRow->addStretch(1);
    tabsRow->addWidget(m_tabs);
    tabsRow->addStretch(1);
    root->addLayout(tabsRow);
    // An index outside loginModes falls back to sign-in.
    auto modeAt = [](int index) { return loginModes().value(index, LoginMode::signIn); };
    // Clicking the tab that is already current still calls selectMode, which clears the error even
    // though the mode stays the same.
    connect(m_tabs->tabBar(), &QTabBar::tabBarClicked, this, [this, modeAt](int index) {
        if (index >= 0)
            selectMode(modeAt(index));
    });
    // When applyMode sets the index itself, the mode already matches m_mode, so this handler does
    // nothing and does not re-enter selectMode.
    connect(m_tabs->tabBar(), &QTabBar::currentChanged, this, [this, modeAt](int index) {
        if (index >= 0 && modeAt(index) != m_mode)
            selectMode(modeAt(index));
    });

    auto *form = new QVBoxLayout;
    form->setContentsMargins(24, 0, 24, 0);
    form->setSpacing(16);

    m_nameRow = new QWidget(this);
    auto *names = new QHBoxLayout(m_nameRow);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(12);
    m_firstName = new VelkariTextField(tr("First Name"), TextContentType::givenName, m_nameRow);
    m_lastName = new VelkariTextField(tr("Last Name"), TextContentType::familyName, m_nameRow);
    names->addWidget(m_firstName);
    names->addWidget(m_lastName);
    form->addWidget(m_nameRow);

    m_email = new VelkariTextField(tr("Email"), TextContentType::emailAddress, this);
    form->addWidget(m_email);
    m_password = new VelkariSecureField(tr("Password"), TextContentType::password, this);
    form->addWidget(m_password);

    m_errorRow = new QWidget(this);
    auto *errorLayout = new QHBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(6);
    auto *errorSymbol = new QLabel(m_errorRow);
    // The error symbol is drawn once, at the view's pixel ratio, in the palette's red.
    errorSymbol->setPixmap(Icons::pixmap(QStringLiteral("exclamationmark.circle.fill"), errorSymbolSize,
                                         Theme::color(SemanticColor::red, palette()), devicePixelRatioF()));
    errorSymbol->setAccessibleName(tr("Error"));
    errorSymbol->setAlignment(Qt::AlignTop);
    errorSymbol->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    m_errorText = makeLabel(QString(), Theme::font(TextStyle::caption), m_errorRow);
    m_errorText->setWordWrap(true);
    setForeground(m_errorText, Theme::color(SemanticColor::red, palette()));
    errorLayout->addWidget(errorSymbol, 0, Qt::AlignTop);
    errorLayout->addWidget(m_errorText, 1);
    // The fade animates this opacity effect; the row stays hidden until the first error arrives.
    m_errorOpacity = new QGraphicsOpacityEffect(m_errorRow);
    m_errorRow->setGraphicsEffect(m_errorOpacity);
    m_errorFade = new QPropertyAnimation(m_errorOpacity, "opacity", this);
    m_errorFade->setDuration(200);
    m_errorFade->setEasingCurve(QEasingCurve::InOutQuad);
    // The row is hidden when a fade ends only if the error is still cleared, so an error that
    // returns during a fade-out keeps the row shown.
    connect(m_errorFade, &QPropertyAnimation::finished, this, [this] {
        if (!m_flow->error())
            m_errorRow->setVisible(false);
    });
    m_errorRow->setVisible(false);
    form->addWidget(m_errorRow);

    m_submit = new PrimaryButton(QString(), this);
    form->addWidget(m_submit);
    form->addStretch(1);
    root->addLayout(form, 1);

    // The fields and the form's model mirror each other; the model holds the values as typed.
    auto bind = [this](BorderedField *field, void (PasswordAuthFlowManager::*set)(const QString &),
                       void (PasswordAuthFlowManager::*changed)(),
                       const QString &(PasswordAuthFlowManager::*get)() const) {
        // Typed text goes to the flow manager; the flow's change signal writes its value back into
        // the field and re-checks the form, so each of the four bindings keeps the submit button
        // current.
        connect(field, &BorderedField::textChanged, m_flow, set);
        connect(m_flow, changed, this, [this, field, get] {
            field->setText((m_flow->*get)());
            refreshForm();
        });
    };
    bind(m_email, &PasswordAuthFlowManager::setEmail, &PasswordAuthFlowManager::emailChanged,
         &PasswordAuthFlowManager::email);
    bind(m_password, &PasswordAuthFlowManager::setPassword, &PasswordAuthFlowManager::passwordChanged,
         &PasswordAuthFlowManager::password);
    bind(m_firstName, &PasswordAuthFlowManager::setFirstName, &PasswordAuthFlowManager::firstNameChanged,
         &PasswordAuthFlowManager::firstName);
    bind(m_lastName, &PasswordAuthFlowManager::setLastName, &PasswordAuthFlowManager::lastNameChanged,
         &PasswordAuthFlowManager::lastName);
    // Loading changes also re-check the form, so the button is disabled and shows progress while a
    // request runs.
    connect(m_flow, &PasswordAuthFlowManager::isLoadingChanged, this, &LoginView::refreshForm);
    connect(m_flow, &PasswordAuthFlowManager::errorChanged, this, &LoginView::showError);

    connect(m_password, &BorderedField::returnPressed, this, &LoginView::submit);
    connect(m_submit, &QAbstractButton::clicked, this, &LoginView::submit);

    // The starting user is remembered so that onClientUserChanged reacts only when the user
    // actually changes.
    if (m_client) {
        m_lastUser = m_client->currentUser();
        connect(m_client, &AuthClient::currentUserChanged, this, &LoginView::onClientUserChanged);
    }

    // Height changes animate over 300 ms by driving setFixedHeight, since the view's height is
    // fixed for each mode.
    m_resize = new QVariantAnimation(this);
    m_resize->setDuration(300);
    m_resize->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_resize, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setFixedHeight(value.toInt()); });

    // The first layout is applied without animation, and refreshForm sets the button's starting
    // state.
    applyMode(false);
    refreshForm();
}

LoginView::~LoginView() = default;

QSize LoginView::sizeHint() const
{
    // The hint uses the current mode's height: 380 for sign-in and 440 for account creation.
    return {viewWidth, loginModeInfo(m_mode).height};
}

bool LoginView::isFormValid() const
{
    return isLoginFormValid(m_mode, m_flow->email(), m_flow->password(), m_flow->firstName());
}

void LoginView::selectMode(LoginMode mode)
{
    const bool changed = mode != m_mode;
    m_mode = mode;
    // The error is cleared before the check for a change, so selecting the same mode again still
    // removes an old message.
    m_flow->setError(std::nullopt);
    if (!changed)
        return;
    applyMode(true);
    refreshForm();
    emit modeChanged(mode);
}

void LoginView::applyMode(bool animated)
{
    const LoginModeInfo info = loginModeInfo(m_mode);
    m_headerTitle->setText(info.headerTitle);
    m_submit->setText(info.title);
    m_password->setContentType(info.passwordContentType);
    m_nameRow->setVisible(m_mode == LoginMode::createAccount);
    // The index is set only when it differs, which avoids a needless currentChanged.
    const int index = int(loginModes().indexOf(m_mode));
    if (m_tabs->tabBar()->currentIndex() != index)
        m_tabs->tabBar()->setCurrentIndex(index);

    // Any running resize is stopped first so two animations never compete for the height. A call
    // without animation, a hidden view or an unchanged height jumps straight to the target height.
    m_resize->stop();
    if (animated && isVisible() && height() != info.height) {
        m_resize->setStartValue(height());
        m_resize->setEndValue(info.height);
        m_resize->start();
    } else {
        setFixedHeight(info.height);
    }
}

void LoginView::refreshForm()
{
    const bool loading = m_flow->isLoading();
    m_submit->setEnabled(isFormValid() && !loading);
    m_submit->setShowsProgress(loading);
}

void LoginView::showError()
{
    const std::optional<QString> &error = m_flow->error();
    // The fade's finished handler reads the error again, so the running fade is stopped before the
    // row's state changes.
    m_errorFade->stop();
    if (error) {
        m_errorText->setText(*error);
        // A hidden row is shown at opacity zero so the fade starts from invisible instead of
        // flashing in.
        if (m_errorRow->isHidden()) {
            m_errorOpacity->setOpacity(0.0);
            m_errorRow->setVisible(true);
        }
    }
    const qreal target = error ? 1.0 : 0.0;
    // While the view is not visible, the row is set to its end state at once, with no animation.
    if (!isVisible()) {
        m_errorOpacity->setOpacity(target);
        m_errorRow->setVisible(error.has_value());
        return;
    }
    // A cleared error with the row already hidden needs no fade. Otherwise the fade starts from
    // the current opacity, so a fade that is halfway done reverses smoothly.
    if (!error && m_errorRow->isHidden())
        return;
    m_errorFade->setStartValue(m_errorOpacity->opacity());
    m_errorFade->setEndValue(target);
    m_errorFade->start();
}

void LoginView::submit()
{
    // Return in the password field while a request runs must not send a second one.
    if (!isFormValid() || m_flow->isLoading())
        return;
    runSubmit(m_mode);
}

QCoro::Task<> LoginView::runSubmit(LoginMode mode)
{
    // The view or the flow may be destroyed while the request is awaited, so both are held by
    // QPointer, and the view is checked after the await returns.
    QPointer<LoginView> self(this);
    QPointer<PasswordAuthFlowManager> flow(m_flow);
    const bool succeeded = mode == LoginMode::createAccount ? co_await flow->signUp(m_client) : co_await flow->signIn();
    if (!self || !succeeded)
        co_return;
    signedIn();
}

void LoginView::signedIn()
{
    // Reached from a finished submit or from the client reporting a new user, possibly both for
    // one sign-in; dismiss ignores every call after the first.
    if (m_services.authManager)
        m_services.authManager->refreshAuthState();
    if (!isEmbedded())
        dismiss();
}

void LoginView::onClientUserChanged()
{
    // Without a client there is never a user. An unchanged user is ignored, and a sign-out only
    // updates the remembered user without dismissing the view.
    std::optional<AuthUserRecord> user = m_client ? m_client->currentUser() : std::nullopt;
    if (user == m_lastUser)
        return;
    m_lastUser = std::move(user);
    if (!m_lastUser)
        return;
    signedIn();
}

void LoginView::dismiss()
{
    // Embedded views are never dismissed, and m_dismissed makes later calls do nothing, so
    // dismissed is emitted at most once.
    if (isEmbedded() || m_dismissed)
        return;
    m_dismissed = true;
    emit dismissed();
    // Closes the enclosing window when the view sits inside one, otherwise the view itself.
    if (QWidget *top = window(); top && top != this)
        top->close();
    else
        close();
}

} // namespace velkari
