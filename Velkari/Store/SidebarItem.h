#pragma once

#include <QHash>
#include <QString>
#include <QUuid>

namespace velkari {

// The main window's selection: one project, or the settings.
class SidebarItem
{
public:
    enum class Kind { project = 0, settings = 1 };

    static SidebarItem project(const QUuid &projectID) { return SidebarItem(Kind::project, projectID); }
    static SidebarItem settings() { return SidebarItem(Kind::settings, QUuid()); }

    Kind kind() const { return kind_; }
    // Null for the settings.
    QUuid projectID() const { return projectID_; }

    // "project-" and the UUID in upper case with hyphens, or "settings".
    QString id() const
    {
        if (kind_ == Kind::settings)
            return QStringLiteral("settings");
        return QStringLiteral("project-") + projectID_.toString(QUuid::WithoutBraces).toUpper();
    }

    friend bool operator==(const SidebarItem &a, const SidebarItem &b)
    {
        return a.kind_ == b.kind_ && (a.kind_ == Kind::settings || a.projectID_ == b.projectID_);
    }

    friend size_t qHash(const SidebarItem &item, size_t seed = 0)
    {
        seed = qHashMulti(seed, int(item.kind_));
        return item.kind_ == Kind::project ? qHash(item.projectID_, seed) : seed;
    }

private:
    SidebarItem(Kind kind, const QUuid &projectID) : kind_(kind), projectID_(projectID) {}

    Kind kind_;
    QUuid projectID_;
};

} // namespace velkari
