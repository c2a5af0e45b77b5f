#pragma once

#include <Services.h>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace velkari {

class Project;

// Watches what the tray's popup and the mini status panel show (the store's projects and their fields, the
// signed-in user, the rooms, each project's health and presence) and says `changed` once per turn of the event loop
// however many of them moved, so a burst of changes redraws once.
class TrayObserver : public QObject
{
    Q_OBJECT
public:
    explicit TrayObserver(const Services &services, QObject *parent = nullptr);

    const Services &services() const { return m_services; }
    // Every project of the store, in no particular order.
    QList<Project *> storeProjects() const;
    // The signed-in user's id; absent with nobody signed in or without an authentication manager.
    std::optional<QString> signedInUserID() const;

signals:
    void changed();

private:
    void watchProjects();
    void schedule();

    Services m_services;
    QTimer m_coalesce;
};

} // namespace velkari
