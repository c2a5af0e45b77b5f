#pragma once

#include "CollaboratorEntries.h"

#include <QWidget>

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velkari {

// The project detail's collaborators: a headline with the invite button, the card listing the signed-in user, the
// project's collaborators and the peers present in its room, and the button that copies the invite link. It draws
// what the detail computes (CollaboratorEntries) and reports the presses.
class CollaboratorsCard : public QWidget
{
    Q_OBJECT
public:
    explicit CollaboratorsCard(QWidget *parent = nullptr);

    void setEntries(const QList<CollaboratorEntries::Entry> &entries, const QDateTime &now);
    void setLinkCopied(bool copied);

    const QList<CollaboratorEntries::Entry> &entries() const { return entries_; }
    // One row per entry, in order; each row's texts are its labels' texts. A row stays the same widget while its
    // person stays listed.
    QList<QWidget *> rows() const { return rows_; }
    // The texts a row shows, left to right: first line pieces, then the status line pieces.
    static QStringList rowTexts(QWidget *row);
    // The row's remove button, or null where none is offered.
    static QAbstractButton *removeButton(QWidget *row);
    // The number of dividers between the rows.
    int dividerCount() const;
    QWidget *emptyState() const { return empty_; }
    QPushButton *copyButton() const { return copy_; }
    QAbstractButton *inviteButton() const { return invite_; }

    static constexpr int avatarSize = 32;

signals:
    void removeRequested(const velkari::CollaboratorEntries::Entry &entry);
    void copyLinkRequested();
    void inviteRequested();

private:
    QList<CollaboratorEntries::Entry> entries_;
    QList<QWidget *> rows_;
    // What each row stands for (a record, a peer, the user), in the order of the rows.
    QStringList rowKeys_;
    QList<QWidget *> dividers_;
    QVBoxLayout *list_ = nullptr;
    QWidget *empty_ = nullptr;
    QPushButton *copy_ = nullptr;
    QAbstractButton *invite_ = nullptr;
};

} // namespace velkari
