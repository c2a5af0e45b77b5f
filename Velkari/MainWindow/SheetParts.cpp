/*
 * Builds the shared pieces of the window-modal sheets: a fixed-size dialog with a margin-free
 * column, plain-text labels in the theme's styles, symbols, full-width buttons with an optional
 * tinted fill, the user's words for a failure, and a label that elides its text. `text` and
 * `button` create widgets with no parent, so whichever layout adds them takes ownership.
 * ElidedLabel keeps the full text apart from the text it shows, and works out the elision again on
 * each text change and each resize.
 */
#include "SheetParts.h"

#include <Icons.h>
#include <StoreErrors.h>

#include <QDialog>
#include <QVBoxLayout>

namespace velkari::SheetParts {

QVBoxLayout *setUpSheet(QDialog *sheet, const QString &title, QSize size)
{
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedSize(size);
    sheet->setWindowTitle(title);
    // The layout is built with the sheet as its parent, so it becomes the sheet's own layout and
    // the sheet owns it.
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QLabel *text(const QString &content, TextStyle style, SemanticColor color, QFont::Weight weight)
{
    auto *label = new QLabel(content);
    // Plain text means names from outside are never read as rich-text markup, whatever characters
    // they hold.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(style, weight));
    QPalette palette = label->palette();
    // The semantic colour is resolved against the label's own palette and written back as its text
    // colour.
    palette.setColor(QPalette::WindowText, Theme::color(color, palette));
    label->setPalette(palette);
    return label;
}

QLabel *symbol(const QString &name, int size, SemanticColor color, const QString &accessibleName)
{
    return Icons::symbolLabel(name, size, color, accessibleName);
}

QPushButton *button(const QString &label, std::optional<SemanticColor> tint)
{
    auto *button = new QPushButton(label);
    // Not auto-default, so a button does not become the sheet's default just because it has focus,
    // and Return does not press it for that reason.
    button->setAutoDefault(false);
    button->setMinimumHeight(28);
    // Expanding sideways with a fixed height: the button fills the width the row gives it and
    // keeps the 28-point minimum height.
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setAccessibleName(label);
    if (tint) {
        const QColor fill = Theme::color(*tint);
        // A style sheet replaces the style's drawing, so the pressed and disabled states need
        // their own shades of the fill. The style's focus frame is not drawn either, so the
        // theme's focus-ring rule (radius 6, matching the corners) is appended.
        button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none; "
                                             "border-radius: 6px; padding: 5px 12px; }"
                                             "QPushButton:pressed { background-color: %2; }"
                                             "QPushButton:disabled { background-color: %3; }")
                                  .arg(fill.name(), fill.darker(120).name(), fill.lighter(140).name()) +
                              Theme::focusRingStyleRule(QStringLiteral("QPushButton"), 6));
    }
    return button;
}

QString describe(const std::exception &error)
{
    // The three error types are tried in turn and each gives its own description; any other
    // exception falls back to `what()`, read as UTF-8.
    if (const auto *e = dynamic_cast<const ProjectManagerError *>(&error))
        return e->description();
    if (const auto *e = dynamic_cast<const FileSystemError *>(&error))
        return e->description();
    if (const auto *e = dynamic_cast<const StoreError *>(&error))
        return e->description();
    return QString::fromUtf8(error.what());
}

ElidedLabel::ElidedLabel(const QString &text, Qt::TextElideMode mode, QWidget *parent)
    : QLabel(parent), full_(text), mode_(mode)
{
    setTextFormat(Qt::PlainText);
    setToolTip(text);
    setAccessibleName(text);
    // Ignored sideways: the layout alone sets the width, so a long name can never widen the label
    // or its parent.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    elide();
}

void ElidedLabel::setFullText(const QString &text)
{
    // Setting the same text again does nothing, so no elision is redone.
    if (text == full_)
        return;
    full_ = text;
    setToolTip(text);
    setAccessibleName(text);
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Width zero with the normal height, so layouts may shrink the label all the way, down to
    // nothing but the ellipsis.
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // The base class handles the resize first; then the text is elided to the new width.
    elide();
}

void ElidedLabel::elide()
{
    // The width given to elidedText is at least 1, including while the label has not been laid out
    // yet and is 0 wide.
    setText(fontMetrics().elidedText(full_, mode_, qMax(width(), 1)));
}

} // namespace velkari::SheetParts
