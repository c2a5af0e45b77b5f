/*
 * Bordered text fields: BorderedField paints a rounded box, hosts a FieldLineEdit in a stacked
 * layer and forwards its textChanged and returnPressed signals. The two subclasses differ only in
 * how the title appears while the field is empty. The plain field uses the editor's own
 * placeholder. The secure field puts a QLabel in the layer beneath the editor and hides it once
 * there is text. The content type only sets input-method hints.
 */
#include "TextFields.h"

#include "Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStackedLayout>

namespace velkari {

namespace {

Qt::InputMethodHints hintsFor(TextContentType type)
{
    switch (type) {
    case TextContentType::none:
    case TextContentType::givenName:
    case TextContentType::familyName:
        return Qt::ImhNone;
    case TextContentType::emailAddress:
        // Email and URL fields ask input methods for the matching characters, without
        // auto-capitalisation or prediction.
        return Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
    case TextContentType::password:
    case TextContentType::newPassword:
        // Passwords are marked hidden and sensitive, so input methods neither show nor learn them.
        return Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
    case TextContentType::url:
        return Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
    }
    return Qt::ImhNone;
}

} // namespace

void FieldLineEdit::keyPressEvent(QKeyEvent *event)
{
    // The base class handles Return as usual, including returnPressed. Accepting the event
    // afterwards marks it as handled, so it does not propagate to a parent widget.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        QLineEdit::keyPressEvent(event);
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

BorderedField::BorderedField(const QString &title, TextContentType contentType, QWidget *parent)
    : QWidget(parent), m_edit(new FieldLineEdit), m_title(title)
{
    m_edit->setFrame(false);
    m_edit->setFont(Theme::font(TextStyle::title3));
    m_edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The box is painted by the field; the editor only draws its text over it.
    QPalette editPalette = m_edit->palette();
    editPalette.setColor(QPalette::Base, Qt::transparent);
    // Both fields draw their title in the same colour, whichever layer draws it.
    editPalette.setColor(QPalette::PlaceholderText, Theme::color(SemanticColor::placeholder, palette()));
    m_edit->setPalette(editPalette);
    m_edit->setAutoFillBackground(false);
    m_edit->setAccessibleName(title);

    // The editor may share its place with a layer drawn under it (the secure field's title).
    auto *box = new QHBoxLayout(this);
    box->setContentsMargins(inset, inset, inset, inset);
    box->setSpacing(0);
    auto *place = new QWidget(this);
    m_layers = new QStackedLayout(place);
    // StackAll keeps every layer visible at once, so a layer under the editor shows through its
    // transparent background.
    m_layers->setStackingMode(QStackedLayout::StackAll);
    m_layers->addWidget(m_edit);
    box->addWidget(place);
    // Focus given to the field goes to the editor.
    setFocusProxy(m_edit);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setContentType(contentType);

    connect(m_edit, &QLineEdit::textChanged, this, &BorderedField::textChanged);
    connect(m_edit, &QLineEdit::returnPressed, this, &BorderedField::returnPressed);
}

void BorderedField::setContentType(TextContentType type)
{
    m_contentType = type;
    m_edit->setInputMethodHints(hintsFor(type));
}

QString BorderedField::text() const
{
    return m_edit->text();
}

void BorderedField::setText(const QString &text)
{
    // Returning early leaves the editor untouched, along with the signals forwarded from it.
    if (text == m_edit->text())
        return;
    m_edit->setText(text);
}

void BorderedField::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();
    const QRectF box = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(SemanticColor::textBackground, pal));
    painter.drawRoundedRect(box, Theme::controlRadius, Theme::controlRadius);
    // A 0.5 line inside the edge: its centre lies a quarter point in.
    QPen outline(Theme::color(SemanticColor::separator, pal), 0.5);
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    // The radius shrinks by the same quarter, so the outline stays parallel to the fill's curve.
    painter.drawRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), Theme::controlRadius - 0.25,
                            Theme::controlRadius - 0.25);
}

VelkariTextField::VelkariTextField(const QString &title, TextContentType contentType, QWidget *parent)
    : BorderedField(title, contentType, parent)
{
    m_edit->setPlaceholderText(title);
}

VelkariSecureField::VelkariSecureField(const QString &title, TextContentType contentType, QWidget *parent)
    : BorderedField(title, contentType, parent), m_placeholder(new QLabel(title))
{
    m_edit->setEchoMode(QLineEdit::Password);
    m_placeholder->setTextFormat(Qt::PlainText);
    m_placeholder->setFont(Theme::font(TextStyle::title3));
    QPalette labelPalette = m_placeholder->palette();
    labelPalette.setColor(QPalette::WindowText, Theme::color(SemanticColor::placeholder, palette()));
    m_placeholder->setPalette(labelPalette);
    // The editor's own text starts two pixels in from its edge; the title starts where typed text will.
    m_placeholder->setContentsMargins(2, 0, 0, 0);
    // The title layer never takes mouse events.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Index 0 is the bottom layer; making the editor current and raising it keeps it above the
    // label.
    m_layers->insertWidget(0, m_placeholder);
    m_layers->setCurrentWidget(m_edit);
    m_edit->raise();
    // textChanged also fires for text set in code, so the title follows setText as well as typing.
    // It starts visible because the field starts empty.
    connect(m_edit, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_placeholder->setVisible(text.isEmpty()); });
}

} // namespace velkari
