#pragma once

#include "FolderPicker.h"

#include <QList>

#include <functional>

namespace velkari::test {

// Answers folder choices from a queue a test fills beforehand; an empty queue answers "cancelled". It records
// what each dialog would have shown. A folder the dialog's refusal turns down is not answered: as in the real
// dialog, the reason is shown (recorded in `refusals`) and the next answer is the person's next choice.
class FakeFolderPicker : public FolderPicker
{
public:
    using FolderPicker::FolderPicker;

    QList<std::optional<QString>> answers;
    QList<FolderPanelOptions> folderRequests;
    QList<SavePanelOptions> saveRequests;
    QList<QString> refusals;
    // Runs while the "dialog" is open, before it answers (so a test can close a window meanwhile).
    std::function<void()> whileOpen;

    std::optional<QString> chooseFolder(QWidget *, const FolderPanelOptions &options) override
    {
        folderRequests.append(options);
        for (;;) {
            const std::optional<QString> chosen = answer();
            if (!chosen || !options.refusal)
                return chosen;
            const std::optional<QString> reason = options.refusal(*chosen);
            if (!reason)
                return chosen;
            refusals.append(*reason);
        }
    }
    std::optional<QString> chooseSaveLocation(QWidget *, const SavePanelOptions &options) override
    {
        saveRequests.append(options);
        return answer();
    }

private:
    std::optional<QString> answer()
    {
        if (whileOpen)
            whileOpen();
        return answers.isEmpty() ? std::nullopt : answers.takeFirst();
    }
};

} // namespace velkari::test
