#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>

namespace velkari {

class InviteHandler;

// The two alerts of invite links over the main window, whatever page it shows: "Join Project" while an invite waits
// for an answer, "Already Connected" for a project that is already here. Each follows its invite: a link that
// replaces the waiting one changes what the open alert says, and "Join" joins what the alert says.
class InviteAlerts : public QObject
{
    Q_OBJECT
public:
    InviteAlerts(InviteHandler *handler, QWidget *window, QObject *parent = nullptr);
    ~InviteAlerts() override;

    QMessageBox *joinAlert() const { return joinAlert_; }
    QMessageBox *duplicateAlert() const { return duplicateAlert_; }

private:
    void showPendingInvite();
    void showDuplicateInvite();

    QPointer<InviteHandler> handler_;
    QPointer<QWidget> window_;
    QPointer<QMessageBox> joinAlert_;
    QPointer<QMessageBox> duplicateAlert_;
};

} // namespace velkari
