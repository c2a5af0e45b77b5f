#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace velkari {

// A copy that confirms itself: the text replaces whatever the clipboard held, and `isConfirming` is true for two
// seconds afterwards. Every copy schedules its own reset and none is ever cancelled, so a second copy within the
// two seconds does not make the confirmation last longer than two seconds after the first.
class CopyConfirmation : public QObject
{
    Q_OBJECT
public:
    static constexpr int confirmationMs = 2000;

    // Runs `action` `msecs` from now on the main thread while `context` lives. Tests replace it to step time.
    using Scheduler = std::function<void(int msecs, QObject *context, std::function<void()> action)>;

    explicit CopyConfirmation(QObject *parent = nullptr);

    bool isConfirming() const { return confirming_; }
    void copy(const QString &text);

    Scheduler scheduler;

    // Clears the clipboard, then puts `text` on it as plain text.
    static void writeToClipboard(const QString &text);

signals:
    void confirmingChanged(bool confirming);

private:
    void setConfirming(bool confirming);
    bool confirming_ = false;
};

} // namespace velkari
