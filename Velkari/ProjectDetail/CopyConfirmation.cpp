/*
 * Copies text to the system clipboard and sets a confirming flag, then schedules its reset after
 * confirmationMs through the replaceable scheduler. setConfirming emits confirmingChanged only
 * when the flag really changes.
 */
#include "CopyConfirmation.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

namespace velkari {

CopyConfirmation::CopyConfirmation(QObject *parent)
    : QObject(parent), scheduler([](int msecs, QObject *context, std::function<void()> action) {
          // The default scheduler ties the reset to context, so it does not run once that object
          // is destroyed.
          QTimer::singleShot(msecs, context, std::move(action));
      })
{
}

void CopyConfirmation::writeToClipboard(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void CopyConfirmation::copy(const QString &text)
{
    writeToClipboard(text);
    setConfirming(true);
    scheduler(confirmationMs, this, [this] { setConfirming(false); });
}

void CopyConfirmation::setConfirming(bool confirming)
{
    // The same value emits nothing, so a second copy made while the flag is already on sends no
    // second signal.
    if (confirming_ == confirming)
        return;
    confirming_ = confirming;
    emit confirmingChanged(confirming);
}

} // namespace velkari
