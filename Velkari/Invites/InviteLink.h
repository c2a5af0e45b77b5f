#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace velkari {

// The project an invite link names. `name` is the room id when the link carries no name item, and empty for an
// empty one: the server's name of the project is used then.
struct Invite {
    QString roomID;
    QString name;
    bool operator==(const Invite &) const = default;

    bool hasName() const { return !name.trimmed().isEmpty(); }
    // The project as a sentence names it: the name in quotes, or "this project" when the link gives none.
    QString quotedName() const;
};

// Why a link opened from outside leads to no invite.
class InviteLinkError
{
public:
    enum Code {
        noRoomID,      // not an invite link, or one without a room id
        invalidRoomID, // a room id that could reach another path or request
    };

    explicit InviteLinkError(Code code) : code_(code) {}
    Code code() const { return code_; }
    // A sentence a person can read.
    QString description() const;

private:
    Code code_;
};

// What reading a link gives: exactly one of the two is set.
struct ParsedInviteLink {
    std::optional<Invite> invite;
    std::optional<InviteLinkError> error;
};

// Reads both accepted forms: velkari://join/<room>?name=<name> and, on the web host (whatever the
// scheme), /invite/<room>?name=<name>. `webHost` is the host with its optional port, as configured.
// Links come from anyone, so a room id that is not 1 to 128 of A-Z, a-z, 0-9, "_" and "-" is refused.
ParsedInviteLink parseInviteLink(const QUrl &url, const QString &webHost);

// The only form the application hands out: the web form on `webHost` (https, or http on a loopback
// host where the local server answers), with the name encoded so that any name reads back unchanged.
QString inviteWebLink(const QString &webHost, const QString &roomID, const QString &name);

// The address typed into the invite sheet without the spaces and tabs around it; line breaks stay,
// so an address that holds one is not silently changed into another.
QString trimmedInviteAddress(const QString &address);

// A mailto: URL for the user's mail client: to `address`, with a subject naming the project and a
// body carrying `link`. Every part is encoded, so an address cannot add recipients or headers.
QUrl inviteMailtoURL(const QString &address, const QString &projectName, const QString &link);

} // namespace velkari
