#include "InviteAlerts.h"

#include "InviteHandler.h"

#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace velkari {

namespace {

// A window-modal alert: it blocks the main window only, so the tray and the mini status panel stay usable.
QMessageBox *makeAlert(QWidget *window, const QString &title)
{
    auto *alert = new QMessageBox(window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setIcon(QMessageBox::NoIcon);
    alert->setWindowTitle(title);
    // The message holds a name from whoever wrote the link: shown as it is, never read as markup.
    alert->setTextFormat(Qt::PlainText);
    alert->setWindowModality(Qt::WindowModal);
    return alert;
}

} // namespace

InviteAlerts::InviteAlerts(InviteHandler *handler, QWidget *window, QObject *parent)
    : QObject(parent), handler_(handler), window_(window)
{
    connect(handler, &InviteHandler::pendingInviteChanged, this, &InviteAlerts::showPendingInvite);
    connect(handler, &InviteHandler::duplicateInviteChanged, this, &InviteAlerts::showDuplicateInvite);
}

InviteAlerts::~InviteAlerts()
{
    delete joinAlert_;
    delete duplicateAlert_;
}

void InviteAlerts::showPendingInvite()
{
    const std::optional<Invite> invite = handler_ ? handler_->pendingInvite() : std::nullopt;
    if (!invite) {
        if (joinAlert_)
            joinAlert_->close();
        return;
    }
    if (!joinAlert_) {
        joinAlert_ = makeAlert(window_, QStringLiteral("Join Project"));
        QMessageBox *alert = joinAlert_;
        alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        QPushButton *join = alert->addButton(QStringLiteral("Join"), QMessageBox::AcceptRole);
        alert->setDefaultButton(join);
        // However the alert closes, the invite it showed is answered: joined by "Join", dropped otherwise.
        connect(alert, &QMessageBox::finished, this, [this, alert, join] {
            if (!handler_)
                return;
            const Invite shown{alert->property("roomID").toString(), alert->property("name").toString()};
            if (alert->clickedButton() == join)
                handler_->acceptPendingInvite(shown);
            else
                handler_->cancelPendingInvite();
        });
    }
    // What "Join" joins is what the alert shows, kept with it.
    joinAlert_->setProperty("roomID", invite->roomID);
    joinAlert_->setProperty("name", invite->name);
    joinAlert_->setText(QStringLiteral("Join %1?").arg(invite->quotedName()));
    joinAlert_->open();
}

void InviteAlerts::showDuplicateInvite()
{
    const std::optional<Invite> invite = handler_ ? handler_->duplicateInvite() : std::nullopt;
    if (!invite) {
        if (duplicateAlert_)
            duplicateAlert_->close();
        return;
    }
    if (!duplicateAlert_) {
        duplicateAlert_ = makeAlert(window_, QStringLiteral("Already Connected"));
        duplicateAlert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        connect(duplicateAlert_, &QMessageBox::finished, this, [this] {
            if (handler_)
                handler_->dismissDuplicateInvite();
        });
    }
    duplicateAlert_->setText(QStringLiteral("You're already connected to %1.").arg(invite->quotedName()));
    duplicateAlert_->open();
}

} // namespace velkari
