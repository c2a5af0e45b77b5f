/*
 * Wraps one collaborator's stored record as a Qt object: each setter writes the record only when
 * the value differs, then emits the matching signal and tells the owning model context, if any, so
 * the change gets saved. Project links go through the project's own methods, and the destructor
 * takes the object out of its project's list. The file also derives initials from a name and
 * decides whether a presence peer is this collaborator.
 */
#include "Collaborator.h"

#include "ModelContext.h"
#include "Presence.h"
#include "Project.h"

#include <Graphemes.h>

namespace velkari {

namespace {

// Reports whether the value changed, so the setters emit signals and mark changes only for real
// edits.
template <class T> bool assign(T &field, const T &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

Collaborator::Collaborator(const QString &displayName, const std::optional<QString> &email, QObject *parent)
    : QObject(parent)
{
    d_.id = QUuid::createUuid();
    d_.displayName = displayName;
    d_.email = email;
}

Collaborator::Collaborator(const CollaboratorRecord &record, QObject *parent) : QObject(parent), d_(record) {}

Collaborator::~Collaborator()
{
    // Without this the project's list would keep a dangling pointer to the destroyed collaborator.
    if (project_)
        project_->collaborators_.removeAll(this);
}

void Collaborator::setDisplayName(const QString &value)
{
    if (assign(d_.displayName, value)) {
        emit displayNameChanged();
        noteChanged();
    }
}

void Collaborator::setEmail(const std::optional<QString> &value)
{
    if (assign(d_.email, value)) {
        emit emailChanged();
        noteChanged();
    }
}

void Collaborator::setAvatarURL(const std::optional<QString> &value)
{
    if (assign(d_.avatarURL, value)) {
        emit avatarURLChanged();
        noteChanged();
    }
}

void Collaborator::setIsConnected(bool value)
{
    if (assign(d_.isConnected, value)) {
        emit isConnectedChanged();
        noteChanged();
    }
}

void Collaborator::setLastSeenAt(const std::optional<QDateTime> &value)
{
    if (assign(d_.lastSeenAt, value)) {
        emit lastSeenAtChanged();
        noteChanged();
    }
}

void Collaborator::setProject(Project *project)
{
    if (project == project_)
        return;
    // Both branches go through the project so the project's collaborator list stays the single
    // place that is changed.
    if (project)
        project->appendCollaborator(this);
    else
        project_->removeCollaborator(this);
}

QString Collaborator::initials() const
{
    return initialsOf(d_.displayName);
}

void Collaborator::noteChanged()
{
    // A collaborator in no context is only edited in memory; the signals still fire.
    if (context_)
        context_->noteChanged(this);
}

QString initialsOf(const QString &name)
{
    const QStringList words = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString initials;
    // For "ada lovelace" the two words give "a" and "l", uppercased to "AL".
    if (words.size() >= 2)
        initials = leadingGraphemes(words.at(0), 1) + leadingGraphemes(words.at(1), 1);
    else
        initials = leadingGraphemes(name, 2);
    return initials.toUpper();
}

ModelContext *Collaborator::modelContext() const
{
    return context_;
}

} // namespace velkari

namespace velkari {

namespace {

bool sameText(const QString &a, const QString &b)
{
    // Plain equality first; the NFC comparison makes a precomposed accent match the same letter
    // typed as base plus combining mark.
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace

bool Collaborator::matches(const PresencePeer &peer) const
{
    // The account id is compared only when both sides have one; if the ids differ it still falls
    // back to the display name.
    if (peer.userID && d_.email && sameText(*d_.email, *peer.userID))
        return true;
    return sameText(d_.displayName, peer.displayName);
}

} // namespace velkari
