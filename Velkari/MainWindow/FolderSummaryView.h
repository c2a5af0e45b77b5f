#pragma once

#include <ProjectManager.h>

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace velkari {

// What the scan of a candidate folder found: name, path, the count and size of what will sync, a warning for a large
// folder, the files too large to sync, and the buttons "Back" and "Add Project", whose meaning belongs to the caller.
class FolderSummaryView : public QWidget
{
    Q_OBJECT
public:
    FolderSummaryView(const ProjectManager::FolderScanResult &scanResult, std::function<void()> onBack,
                      std::function<void()> onConfirm, QWidget *parent = nullptr);

    QPushButton *backButton() const { return back_; }
    QPushButton *addButton() const { return add_; }
    bool showsLargeFolderWarning() const { return largeWarning_; }
    // What the sheet says of the files that will not sync; empty when it says nothing.
    QString notSyncedText() const { return notSyncedText_; }
    QString countText() const;
    QString sizeText() const;

    static QString formatCount(qint64 count);
    static constexpr const char *largeFolderText = "This is a large folder. Syncing may take a while.";

private:
    QPushButton *back_ = nullptr;
    QPushButton *add_ = nullptr;
    QWidget *warning_ = nullptr;
    bool largeWarning_ = false;
    QString notSyncedText_;
    QLabel *count_ = nullptr;
    QLabel *size_ = nullptr;
};

} // namespace velkari
