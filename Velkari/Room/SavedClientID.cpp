/*
 * Keeps a project's client id in a small JSON record and decides whether a session may take it up
 * again. read() notes where the file is now (hashed machine and boot ids plus the file's device,
 * inode and birth time) and parses the record. writeRecord builds each record in a new temporary
 * file, stamps it with that file's own identity, then renames it into place, so a record copied or
 * restored elsewhere no longer matches the file holding it. decide compares the saved place, the
 * flags and the room's clock in a fixed order, and describe turns its reason into a log sentence.
 */
#include "SavedClientID.h"

#include <QCryptographicHash>
#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velkari {

namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr std::streamsize maxRecordBytes = 64 * 1024;
// parse rejects any other version, so a record of another layout reads as unreadable rather than
// being misread.
constexpr int recordVersion = 1;
// Yjs peers read client ids as JavaScript numbers.
constexpr std::uint64_t idLimit = std::uint64_t(1) << 53;

// Gives "what: system message", e.g. the errno text after "cannot create the file".
QString systemError(const char *what, int error)
{
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(what), QString::fromLocal8Bit(std::strerror(error)));
}

// The identity of what `fd` (with an empty `path`) or `path` names; false when it cannot be had.
bool identify(int fd, const char *path, SavedPlace &place)
{
    struct statx info {
    };
    // With a descriptor, AT_EMPTY_PATH and an empty path make statx describe the open file itself;
    // without one, the path is resolved against the working directory.
    const int flags = fd >= 0 ? AT_EMPTY_PATH : 0;
    if (::statx(fd >= 0 ? fd : AT_FDCWD, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) !=
        0)
        return false;
    // Major and minor are joined back into one device number, so device and inode together name
    // one file.
    place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    place.inode = info.stx_ino;
    // Cleared first so that a filesystem without birth times leaves nullopt and 0, which compare
    // equal to a record that never held them.
    place.birthSeconds.reset();
    place.birthNanoseconds = 0;
    if (info.stx_mask & STATX_BTIME) {
        place.birthSeconds = info.stx_btime.tv_sec;
        place.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    return true;
}

std::optional<SavedClientID> parse(const std::string &text)
{
    // With exceptions off, broken JSON yields a discarded value that is not an object, so damaged
    // text returns nullopt here instead of throwing.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || json.value("version", 0) != recordVersion)
        return std::nullopt;
    // A negative or fractional value fails here rather than being converted.
    for (const char *field : {"clientID", "nextClock", "device", "inode"})
        if (!json.contains(field) || !json[field].is_number_unsigned())
            return std::nullopt;
    if (!json.contains("inUse") || !json["inUse"].is_boolean() || !json.contains("machine") ||
        !json["machine"].is_string())
        return std::nullopt;
    SavedClientID saved;
    saved.clientID = json["clientID"].get<std::uint64_t>();
    saved.nextClock = json["nextClock"].get<std::uint64_t>();
    // Zero is never an id; 2^53 itself is already rejected, for the id and the clock alike.
    if (saved.clientID == 0 || saved.clientID >= idLimit || saved.nextClock >= idLimit)
        return std::nullopt;
    saved.inUse = json["inUse"].get<bool>();
    // Optional: a record without it is not refused.
    saved.refused = json.contains("refused") && json["refused"].is_boolean() && json["refused"].get<bool>();
    saved.place.machine = json["machine"].get<std::string>();
    // Records from before boots were kept name none: they are taken for another boot's, which only costs a new id.
    if (json.contains("boot") && json["boot"].is_string())
        saved.place.boot = json["boot"].get<std::string>();
    saved.place.device = json["device"].get<std::uint64_t>();
    saved.place.inode = json["inode"].get<std::uint64_t>();
    // Nanoseconds are read only together with seconds; without seconds both stay unset and zero.
    if (json.contains("birthSeconds") && json["birthSeconds"].is_number_integer()) {
        saved.place.birthSeconds = json["birthSeconds"].get<std::int64_t>();
        if (json.contains("birthNanoseconds") && json["birthNanoseconds"].is_number_unsigned())
            saved.place.birthNanoseconds = json["birthNanoseconds"].get<std::uint32_t>();
    }
    return saved;
}

// Loops over short writes and retries on EINTR; a zero-byte write counts as failure so the loop
// cannot spin.
bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += size_t(written);
    }
    return true;
}

} // namespace

// Without a given identity, the real hashes are read once here and kept for every later read and
// write.
SavedClientIDFile::SavedClientIDFile(std::filesystem::path path, std::optional<std::string> machine,
                                     std::optional<std::string> boot)
    : path_(std::move(path)), machine_(machine ? std::move(*machine) : machineIdentity()),
      boot_(boot ? std::move(*boot) : bootIdentity())
{
}

namespace {

// As systemd advises for its ids: an identity derived for this use alone, from which the id cannot be had back.
std::string hashedIdentity(std::initializer_list<const char *> locations, const QByteArray &use)
{
    // The first location that yields a non-empty id wins, e.g. an empty /etc/machine-id falls
    // through to the D-Bus copy.
    for (const char *location : locations) {
        QFile file(QString::fromLatin1(location));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Trimmed so a trailing newline does not change the hash.
        const QByteArray id = file.read(256).trimmed();
        if (id.isEmpty())
            continue;
        // The use string is prefixed, so machine and boot hashes come out different even from the
        // same id; the result is 64 hex characters.
        return QCryptographicHash::hash(use + id, QCryptographicHash::Sha256).toHex().toStdString();
    }
    // Empty when nothing could be read; two empty identities then compare equal.
    return {};
}

} // namespace

std::string SavedClientIDFile::machineIdentity()
{
    return hashedIdentity({"/etc/machine-id", "/var/lib/dbus/machine-id"}, "velkari client id\n");
}

std::string SavedClientIDFile::bootIdentity()
{
    return hashedIdentity({"/proc/sys/kernel/random/boot_id"}, "velkari client id boot\n");
}

SavedClientIDFile::Read SavedClientIDFile::read() const
{
    Read result;
    result.here.machine = machine_;
    result.here.boot = boot_;
    // With no file, saved stays empty and unreadable false, which decide reports as nothingSaved.
    if (!identify(-1, path_.c_str(), result.here))
        return result;
    std::ifstream in(path_, std::ios::binary);
    // One byte more than the limit is read, so a record of exactly 64 KiB is accepted and anything
    // longer is seen as too large.
    std::string text(size_t(maxRecordBytes) + 1, '\0');
    in.read(text.data(), maxRecordBytes + 1);
    text.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    result.saved = text.size() <= size_t(maxRecordBytes) ? parse(text) : std::nullopt;
    // Set whenever a file exists but gives no record, an oversized one included.
    result.unreadable = !result.saved;
    return result;
}

bool SavedClientIDFile::write(std::uint64_t clientID, std::uint64_t nextClock, bool inUse, QString *error) const
{
    return writeRecord(clientID, nextClock, inUse, false, error);
}

// In use as well: a reader that knows nothing of refusals still takes it for a session that did
// not stop cleanly.
bool SavedClientIDFile::markRefused(std::uint64_t clientID, QString *error) const
{
    // In use as well: a reader that knows nothing of refusals still takes it for a session that did not stop cleanly.
    return writeRecord(clientID, 0, true, true, error);
}

bool SavedClientIDFile::writeRecord(std::uint64_t clientID, std::uint64_t nextClock, bool inUse, bool refused,
                                    QString *error) const
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    std::error_code made;
    // Its error is ignored: a missing directory makes the open below fail and report it.
    std::filesystem::create_directories(path_.parent_path(), made);
    const std::string temporary = path_.string() + ".tmp";
    // A new file each time: its identity is what the record names, and a file left over from an interrupted write
    // may be a copy.
    ::unlink(temporary.c_str());
    // O_EXCL fails if a file reappeared after the unlink, rather than writing into one that may be
    // shared; the mode keeps it to this user.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(systemError("cannot create the file", errno));
    SavedPlace place;
    place.machine = machine_;
    place.boot = boot_;
    // The identity is read from the new file's descriptor; rename keeps the inode, so the record
    // names the file it ends up in.
    if (!identify(fd, "", place)) {
        const int why = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(systemError("cannot read the new file's identity", why));
    }
    nlohmann::json json = {{"version", recordVersion}, {"clientID", clientID},     {"nextClock", nextClock},
                           {"inUse", inUse},           {"machine", place.machine}, {"boot", place.boot},
                           {"device", place.device},   {"inode", place.inode}};
    if (refused)
        json["refused"] = true;
    if (place.birthSeconds) {
        json["birthSeconds"] = *place.birthSeconds;
        json["birthNanoseconds"] = place.birthNanoseconds;
    }
    const bool written = writeAll(fd, json.dump() + "\n");
    // Kept before close, which may change errno.
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        // When the bytes were all written, the failure was close's, so its errno is reported.
        return fail(systemError("cannot write the file", written ? errno : writeError));
    }
    // Rename replaces the old record in one step; on failure the earlier file is left as it was.
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int why = errno;
        ::unlink(temporary.c_str());
        return fail(systemError("cannot put the file in place", why));
    }
    return true;
}

namespace ClientIDDecision {

Decision decide(const Inputs &inputs)
{
    // Each refusal reason means a fresh id.
    const auto fresh = [](Reason reason) { return Decision{false, reason}; };
    if (!inputs.file.saved)
        return fresh(inputs.file.unreadable ? Reason::unreadable : Reason::nothingSaved);
    const SavedClientID &saved = *inputs.file.saved;
    if (saved.refused)
        return fresh(Reason::refused);
    const SavedPlace &here = inputs.file.here;
    // Checked in this order, so the first reason that applies is the one reported.
    if (saved.place.machine != here.machine)
        return fresh(Reason::otherMachine);
    // A clone of the disk started on another computer: the same machine and file, but not the boot that saved it.
    if (saved.place.boot != here.boot)
        return fresh(Reason::otherBoot);
    // Machine and boot already match here, so this compares device, inode and birth time: a copy
    // on another device, or a new file handed a freed inode with another birth time, gives
    // otherPlace.
    SavedPlace sameMachine = saved.place;
    sameMachine.machine = here.machine;
    sameMachine.boot = here.boot;
    if (sameMachine != here)
        return fresh(Reason::otherPlace);
    // The clocks are trusted only after a clean stop.
    if (saved.inUse)
        return fresh(Reason::notStoppedCleanly);
    if (inputs.documentWrote)
        return fresh(Reason::documentWrote);
    if (inputs.roomWaits)
        return fresh(Reason::roomWaits);
    // E.g. room 120 against saved 100 is roomAhead; room 80 against 100 is roomBehind; only equal
    // clocks take the id up.
    if (inputs.roomNextClock > saved.nextClock)
        return fresh(Reason::roomAhead);
    if (inputs.roomNextClock < saved.nextClock)
        return fresh(Reason::roomBehind);
    return {true, Reason::takenUp};
}

QString describe(const Decision &decision, const Inputs &inputs)
{
    // With nothing saved, the id and clock read as 0 here; those reasons do not print them.
    const SavedClientID saved = inputs.file.saved.value_or(SavedClientID{});
    const QString room = QString::number(inputs.roomNextClock);
    const QString mine = QString::number(saved.nextClock);
    switch (decision.reason) {
    case Reason::takenUp:
        return QStringLiteral("the room holds what this computer wrote with it (next clock %1)").arg(mine);
    case Reason::nothingSaved:
        return QStringLiteral("none was saved for this project");
    case Reason::unreadable:
        return QStringLiteral("the saved one cannot be read");
    case Reason::refused:
        return QStringLiteral("the server refused what this computer wrote with %1: another copy writes with it")
            .arg(saved.clientID);
    case Reason::notStoppedCleanly:
        return QStringLiteral("the session that wrote with %1 did not stop cleanly, so what it sent is unknown")
            .arg(saved.clientID);
    case Reason::otherMachine:
        return QStringLiteral("%1 was saved on another machine: its data folder was copied here").arg(saved.clientID);
    case Reason::otherBoot:
        return QStringLiteral("%1 was saved before this computer last started, and a copy of this disk started on "
                              "another computer would be writing with it too")
            .arg(saved.clientID);
    case Reason::otherPlace:
        return QStringLiteral("%1 was saved in another file: the data folder or its record was copied or put back")
            .arg(saved.clientID);
    case Reason::documentWrote:
        return QStringLiteral("this session's document has written under its own id already");
    case Reason::roomWaits:
        return QStringLiteral("the room holds changes of %1 it cannot place yet").arg(saved.clientID);
    case Reason::roomAhead:
        return QStringLiteral("the room holds more of %1 than this computer saved it wrote (%2 > %3): another copy "
                              "wrote with it, a backup was put back, or a session ended before saving")
            .arg(saved.clientID)
            .arg(room, mine);
    case Reason::roomBehind:
        return QStringLiteral("the room holds less of %1 than this computer wrote (%2 < %3): the server lost some "
                              "of it, which other peers may still hold")
            .arg(saved.clientID)
            .arg(room, mine);
    }
    // Reached only for a value outside the enumeration.
    return {};
}

} // namespace ClientIDDecision
} // namespace velkari
