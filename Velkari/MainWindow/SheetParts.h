#pragma once

#include <Theme.h>

#include <QLabel>
#include <QPushButton>
#include <QSize>
#include <QString>

#include <exception>
#include <optional>

class QDialog;
class QVBoxLayout;

namespace velkari::SheetParts {

// Makes `sheet` a window-modal sheet of a fixed size with its title, and gives the column that holds its content
// (no margins, no spacing: each part sets its own).
QVBoxLayout *setUpSheet(QDialog *sheet, const QString &title, QSize size);

// A label in one of the text styles; data from outside is always plain text.
QLabel *text(const QString &text, TextStyle style, SemanticColor color = SemanticColor::primary,
             QFont::Weight weight = QFont::Normal);
// A symbol drawn `size` points square in a colour, named for screen readers only when `accessibleName` is given.
QLabel *symbol(const QString &name, int size, SemanticColor color, const QString &accessibleName = {});
// A large bordered button of the sheets; `tint` fills it (prominent style) when given.
QPushButton *button(const QString &label, std::optional<SemanticColor> tint = std::nullopt);
// The user's words for a failure of the store or the file system.
QString describe(const std::exception &error);

// A one-line label that elides its text when it does not fit, keeping the full text for tooltips and screen
// readers. Its text never sets how wide it must be: names and paths come from people and can be any length.
class ElidedLabel : public QLabel
{
public:
    explicit ElidedLabel(const QString &text, Qt::TextElideMode mode = Qt::ElideRight, QWidget *parent = nullptr);
    QString fullText() const { return full_; }
    void setFullText(const QString &text);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();
    QString full_;
    Qt::TextElideMode mode_;
};

// Paths keep their start and their end.
class MiddleElidedLabel : public ElidedLabel
{
public:
    explicit MiddleElidedLabel(const QString &text, QWidget *parent = nullptr)
        : ElidedLabel(text, Qt::ElideMiddle, parent)
    {
    }
};

} // namespace velkari::SheetParts
