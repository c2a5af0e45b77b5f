/*
 * Keeps Return away from destructive buttons and lets it press the focused button elsewhere.
 * setUpDestructiveChoice marks the destructive button with a dynamic property, which the
 * application-wide event filter reads through isDestructiveButton, and makes cancel the default,
 * focused button. The filter is found again by its object name, so a second install adds nothing.
 */
#include "KeyboardRules.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

namespace velkari {

namespace {

constexpr char destructiveProperty[] = "velkariDestructive";
constexpr char filterName[] = "velkariReturnPressesFocusedButton";

class ReturnPressesFocusedButton : public QObject
{
public:
    explicit ReturnPressesFocusedButton(QObject *parent) : QObject(parent) { setObjectName(filterName); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        // Only an unmodified, non-repeated press counts; the keypad modifier is masked out so
        // keypad Enter counts too.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat() ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        // Checkable buttons are left to the space bar.
        if (!button || !button->hasFocus() || !button->isEnabled() || button->isCheckable() ||
            isDestructiveButton(button))
            return false;
        // A dialog's default button, and the button that becomes it on focus, already answer Return.
        if (const auto *push = qobject_cast<QPushButton *>(button); push && (push->autoDefault() || push->isDefault()))
            return false;
        button->click();
        // Returning true consumes the key so nothing else acts on it.
        return true;
    }
};

} // namespace

void setUpDestructiveChoice(QDialog *dialog, QPushButton *cancel, QPushButton *destructive)
{
    // A button that becomes the default as it takes the focus would let Return confirm once tabbed to.
    destructive->setAutoDefault(false);
    destructive->setDefault(false);
    destructive->setProperty(destructiveProperty, true);
    // A message box is given its default and escape buttons through its own calls; any other
    // dialog gets cancel as default, wired to reject.
    if (auto *alert = qobject_cast<QMessageBox *>(dialog)) {
        alert->setDefaultButton(cancel);
        alert->setEscapeButton(cancel);
    } else {
        cancel->setDefault(true);
        // UniqueConnection keeps a second call from connecting reject twice.
        QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject, Qt::UniqueConnection);
    }
    cancel->setFocus();
}

bool isDestructiveButton(const QAbstractButton *button)
{
    return button && button->property(destructiveProperty).toBool();
}

void installReturnPressesFocusedButton(QCoreApplication *app)
{
    if (app->findChild<QObject *>(QLatin1String(filterName), Qt::FindDirectChildrenOnly))
        return;
    app->installEventFilter(new ReturnPressesFocusedButton(app));
}

} // namespace velkari
