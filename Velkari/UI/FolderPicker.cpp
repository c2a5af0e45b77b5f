/*
 * Shows Qt's folder and save dialogs and returns the chosen path, absolute and cleaned.
 * chooseFolder uses a plain QFileDialog unless a message or refusal is set; then it uses
 * FolderDialog, which forces Qt's own dialog so it can add labels to the dialog's grid and turn
 * down choices in accept. Each dialog ends in run, which shows it modal for the whole application
 * and turns a cancel or an empty selection into nullopt.
 */
#include "FolderPicker.h"

#include "Theme.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include <algorithm>

#include <tuple>
#include <vector>

namespace velkari {

namespace {

QString cleanChoice(const QString &chosen)
{
    // A relative path is resolved against the current directory, then "." and ".." parts and
    // doubled separators are removed, so the refusal and the caller see the same path.
    return QDir::cleanPath(QFileInfo(chosen).absoluteFilePath());
}

QLabel *wrappedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Folder names come from other people and from the disk.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAccessibleName(text);
    return label;
}

// Qt's own folder dialog with a line above its file list saying what the folder is for, and below it the reason a
// chosen folder was refused, until another is chosen.
class FolderDialog : public QFileDialog
{
public:
    FolderDialog(QWidget *parent, const FolderPanelOptions &options)
        : QFileDialog(parent, options.title, options.startDirectory), refusal_(options.refusal)
    {
        // A native dialog would show neither label.
        setOption(QFileDialog::DontUseNativeDialog, true);
        auto *grid = qobject_cast<QGridLayout *>(layout());
        // Without a grid layout neither label is added.
        if (!grid)
            return;
        if (!options.message.isEmpty()) {
            message_ = wrappedLabel(options.message, this);
            // The grid has no way to insert a row: everything moves one row down under the message.
            std::vector<std::tuple<QLayoutItem *, int, int, int, int>> items;
            while (grid->count() > 0) {
                int row = 0, column = 0, rows = 0, columns = 0;
                grid->getItemPosition(0, &row, &column, &rows, &columns);
                // Each item is taken from index 0, as taking one shifts the rest down, until the
                // grid is empty.
                items.emplace_back(grid->takeAt(0), row, column, rows, columns);
            }
            // The message spans every column, and at least one when the grid reports none.
            const int width = std::max(1, grid->columnCount());
            grid->addWidget(message_, 0, 0, 1, width);
            for (const auto &[item, row, column, rows, columns] : items)
                grid->addItem(item, row + 1, column, rows, columns);
        }
        if (refusal_) {
            refused_ = wrappedLabel(QString(), this);
            QPalette pal = refused_->palette();
            pal.setColor(QPalette::WindowText, Theme::color(SemanticColor::red, pal));
            refused_->setPalette(pal);
            refused_->hide();
            // The refusal label goes on a new row below everything, across all columns, hidden
            // until a choice is refused.
            grid->addWidget(refused_, grid->rowCount(), 0, 1, std::max(1, grid->columnCount()));
        }
    }

    QLabel *message() const { return message_; }

    void accept() override
    {
        const QStringList chosen = selectedFiles();
        // An empty selection skips the check and is left to the base accept.
        if (refusal_ && !chosen.isEmpty() && !chosen.first().isEmpty()) {
            if (const auto reason = refusal_(cleanChoice(chosen.first()))) {
                refused_->setText(*reason);
                refused_->setAccessibleName(*reason);
                refused_->show();
                // Returning without accepting keeps the dialog open for another choice.
                return;
            }
        }
        // A later accepted choice hides an earlier refusal.
        if (refused_)
            refused_->hide();
        QFileDialog::accept();
    }

private:
    std::function<std::optional<QString>(const QString &)> refusal_;
    QLabel *message_ = nullptr;
    QLabel *refused_ = nullptr;
};

std::optional<QString> run(QFileDialog &dialog)
{
    // Modal for the whole application, as the folder choices are meant to be, not only for the parent window.
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return std::nullopt;
    return cleanChoice(chosen.first());
}

void setUpFolderChoice(QFileDialog &dialog, const FolderPanelOptions &options)
{
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // Without permission to create folders the dialog is read-only.
    dialog.setOption(QFileDialog::ReadOnly, !options.canCreateDirectories);
    if (!options.prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, options.prompt);
    if (!options.message.isEmpty())
        dialog.setAccessibleDescription(options.message);
}

} // namespace

std::optional<QString> FileDialogFolderPicker::chooseFolder(QWidget *parent, const FolderPanelOptions &options)
{
    if (options.message.isEmpty() && !options.refusal) {
        QFileDialog dialog(parent, options.title, options.startDirectory);
        setUpFolderChoice(dialog, options);
        return run(dialog);
    }
    FolderDialog dialog(parent, options);
    setUpFolderChoice(dialog, options);
    return run(dialog);
}

std::optional<QString> FileDialogFolderPicker::chooseSaveLocation(QWidget *parent, const SavePanelOptions &options)
{
    QFileDialog dialog(parent, options.title);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::ReadOnly, !options.canCreateDirectories);
    // The proposed name is preselected in the name field.
    dialog.selectFile(options.nameFieldText);
    return run(dialog);
}

} // namespace velkari
