#pragma once

#include <QDialog>

#include <functional>

class QPushButton;

namespace velkari {

// Confirms deleting a project (its owner) or leaving it (a member), listing what happens to the files and to the
// collaborators. It opens on "Cancel", and Return and Escape cancel, so a destructive step always takes a deliberate
// press.
class RemoveProjectSheet : public QDialog
{
    Q_OBJECT
public:
    RemoveProjectSheet(const QString &projectName, bool isOwner, std::function<void()> onConfirm,
                       QWidget *parent = nullptr);

    static constexpr int sheetWidth = 400;
    static constexpr int sheetHeight = 420;

    QString title() const;
    QStringList consequences() const { return consequences_; }
    QPushButton *cancelButton() const { return cancel_; }
    QPushButton *confirmButton() const { return confirm_; }

    static QString titleFor(const QString &projectName, bool isOwner);

private:
    QString title_;
    QStringList consequences_;
    QPushButton *cancel_ = nullptr;
    QPushButton *confirm_ = nullptr;
};

} // namespace velkari
