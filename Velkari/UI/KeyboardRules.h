#pragma once

class QAbstractButton;
class QCoreApplication;
class QDialog;
class QPushButton;

namespace velkari {

// Sets up the buttons of a dialog that confirms a step that cannot be undone (deleting, leaving, removing):
// `cancel` is the default button and has the focus when the dialog opens, so Return and Escape both cancel;
// `destructive` acts only on a deliberate press (a click, the space bar, a screen reader's press), never on Return,
// also not once the focus is on it. Call it once both buttons are in the dialog.
void setUpDestructiveChoice(QDialog *dialog, QPushButton *cancel, QPushButton *destructive);

// Whether `button` confirms such a step.
bool isDestructiveButton(const QAbstractButton *button);

// Makes Return (and Enter) press the focused button anywhere in the application, as the space bar does. Qt gives
// Return only to a dialog's default button, so a focused button outside a dialog ignores it. Switches and check
// boxes keep to the space bar, and a destructive button never takes Return. Installing it again changes nothing.
void installReturnPressesFocusedButton(QCoreApplication *app);

} // namespace velkari
