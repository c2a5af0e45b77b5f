#include "FolderPicker.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>

namespace velkari {

namespace {

std::optional<QString> run(QFileDialog &dialog)
{
    // Modal for the whole application, as the folder choices are meant to be, not only for the parent window.
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return std::nullopt;
    return QDir::cleanPath(QFileInfo(chosen.first()).absoluteFilePath());
}

} // namespace

std::optional<QString> FileDialogFolderPicker::chooseFolder(QWidget *parent, const FolderPanelOptions &options)
{
    QFileDialog dialog(parent, options.title, options.startDirectory);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setOption(QFileDialog::ReadOnly, !options.canCreateDirectories);
    if (!options.prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, options.prompt);
    if (!options.message.isEmpty())
        dialog.setAccessibleDescription(options.message);
    return run(dialog);
}

std::optional<QString> FileDialogFolderPicker::chooseSaveLocation(QWidget *parent, const SavePanelOptions &options)
{
    QFileDialog dialog(parent, options.title);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::ReadOnly, !options.canCreateDirectories);
    dialog.selectFile(options.nameFieldText);
    return run(dialog);
}

} // namespace velkari
