#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace velkari {

// What an open dialog for a folder shows and allows.
struct FolderPanelOptions {
    QString title;
    // A sentence saying what the folder is for; empty for none.
    QString message;
    // Where the dialog starts; empty for the dialog's own choice.
    QString startDirectory;
    // The text of the accepting button; empty for the dialog's own.
    QString prompt;
    bool canCreateDirectories = false;
    // Why a chosen folder cannot be used, or nothing when it can. A refused folder is not answered: the dialog
    // shows the reason and stays open for another choice. Unset: every folder is taken.
    std::function<std::optional<QString>(const QString &path)> refusal;
};

// What a save dialog for a new folder shows and allows.
struct SavePanelOptions {
    QString title;
    // The name the dialog proposes.
    QString nameFieldText;
    bool canCreateDirectories = true;
};

// Every folder choice goes through here, so tests can answer in place of a person. The dialogs are modal for the
// whole application and return once the person has chosen: events keep being handled meanwhile, so a caller
// checks afterwards that what it works on still exists. No answer (nullopt) means the person cancelled.
class FolderPicker : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // An existing folder's absolute path.
    virtual std::optional<QString> chooseFolder(QWidget *parent, const FolderPanelOptions &options) = 0;
    // The absolute path of a folder to create (it may not exist yet).
    virtual std::optional<QString> chooseSaveLocation(QWidget *parent, const SavePanelOptions &options) = 0;
};

// The desktop's folder dialogs through QFileDialog. Whether the dialog is the desktop's own or Qt's is left to
// the platform, except where a message or a refusal must be shown: the desktop's own dialogs have no place for
// either, so Qt's shows them above and below its file list.
class FileDialogFolderPicker : public FolderPicker
{
    Q_OBJECT
public:
    using FolderPicker::FolderPicker;

    std::optional<QString> chooseFolder(QWidget *parent, const FolderPanelOptions &options) override;
    std::optional<QString> chooseSaveLocation(QWidget *parent, const SavePanelOptions &options) override;
};

} // namespace velkari
