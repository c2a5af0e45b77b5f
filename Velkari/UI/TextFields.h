#pragma once

#include <QLineEdit>
#include <QWidget>

class QLabel;
class QStackedLayout;

namespace velkari {

// What a field holds, as a hint to input methods and password managers; the field itself accepts any text.
enum class TextContentType { none, emailAddress, password, newPassword, givenName, familyName, url };

// The line editor inside the bordered fields: frameless, transparent, and Return stays with the field. Return is
// announced through `returnPressed` and goes no further, so a dialog's default button never acts on it.
class FieldLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// The look both bordered fields share: the editor inset 12 inside a rounded box of radius 10 filled with the
// text background and outlined with a hairline, the same with or without focus, empty or not.
class BorderedField : public QWidget
{
    Q_OBJECT
public:
    QString title() const { return m_title; }
    TextContentType contentType() const { return m_contentType; }
    void setContentType(TextContentType type);

    // The text exactly as typed.
    QString text() const;
    // Changes nothing and announces nothing when the text is already `text`.
    void setText(const QString &text);

    QLineEdit *lineEdit() const { return m_edit; }

    static constexpr int inset = 12;

Q_SIGNALS:
    // Every change, typed or set.
    void textChanged(const QString &text);
    // Return in the field; what it does is the containing view's decision.
    void returnPressed();

protected:
    BorderedField(const QString &title, TextContentType contentType, QWidget *parent);
    void paintEvent(QPaintEvent *event) override;

    FieldLineEdit *m_edit;
    QStackedLayout *m_layers;

private:
    QString m_title;
    TextContentType m_contentType = TextContentType::none;
};

// A single-line text field whose title is the placeholder while it is empty.
class VelkariTextField : public BorderedField
{
    Q_OBJECT
public:
    explicit VelkariTextField(const QString &title, TextContentType contentType = TextContentType::none,
                              QWidget *parent = nullptr);
};

// A password field that never shows what is typed. Its title is drawn by the control under the editor while the
// field is empty, and disappears with the first character.
class VelkariSecureField : public BorderedField
{
    Q_OBJECT
public:
    explicit VelkariSecureField(const QString &title, TextContentType contentType = TextContentType::none,
                                QWidget *parent = nullptr);

    // The title layer under the editor, shown only while the field is empty.
    QLabel *placeholderLabel() const { return m_placeholder; }

private:
    QLabel *m_placeholder;
};

} // namespace velkari
