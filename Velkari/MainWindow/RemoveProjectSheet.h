#pragma once

#include <QDialog>

#include <functional>

class QPushButton;

namespace velkari {

class WrappingLabel;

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
    // The most lines the heading takes; a longer one ends in an ellipsis.
    static constexpr int headingLines = 3;

    QString title() const;
    WrappingLabel *heading() const { return heading_; }
    QStringList consequences() const { return consequences_; }
    QPushButton *cancelButton() const { return cancel_; }
    QPushButton *confirmButton() const { return confirm_; }

    static QString titleFor(const QString &projectName, bool isOwner);

private:
    QString title_;
    QStringList consequences_;
    WrappingLabel *heading_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *confirm_ = nullptr;
};

} // namespace velkari
