#pragma once

// The services a window view is built on, over a temporary store, real folders and, when a test starts it, the local
// development server: what the main window's and the project detail's view tests share.
#include "LocalServer.h"
#include "SyncTestSupport.h"

#include <FakeFolderPicker.h>
#include <ServerRequestQueue.h>
#include <Services.h>
#include <VelkariAPIClient.h>

#include <QSettings>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace velkari::test {

class WindowServicesFixture : public ::testing::Test
{
protected:
    // `firstName` is the signed-in user's; `serverIsDefault`: whether a started server becomes the sync server of
    // projects made afterwards (until then new projects point at no server).
    WindowServicesFixture(std::optional<QString> firstName, bool serverIsDefault)
        : firstName_(std::move(firstName)), serverIsDefault_(serverIsDefault)
    {
        QSettings().remove(QLatin1String(ServerRequestQueue::settingsKey));
        QSettings().setValue(QStringLiteral("server/syncServer"), velkari::testing::deadServer);
        services.modelContext = world.context();
        services.projectManager = &world.projectManager;
        services.syncManager = &world.sync;
        services.authManager = &world.auth;
        services.fileCoordinator = &world.coordinator;
        services.apiClient = &apiClient;
        services.folderPicker = &picker;
    }
    ~WindowServicesFixture() override
    {
        QSettings().remove(QLatin1String(ServerRequestQueue::settingsKey));
        QSettings().remove(QStringLiteral("server/syncServer"));
    }

    static SyncManager::Tuning fastTuning()
    {
        SyncManager::Tuning tuning;
        tuning.timeScale = 0.01;
        tuning.serviceTuning.timeScale = 0.05;
        return tuning;
    }

    void signIn(const QString &id = QStringLiteral("user_ada"))
    {
        world.auth.signIn(velkari::testing::makeUser(id, id + QStringLiteral("@example.com"), firstName_));
        world.projectManager.setCurrentUserId(id);
    }

    // Signs in on the local server and gives the views a REST client for it.
    void startServer()
    {
        ASSERT_TRUE(server.start()) << server.lastError().toStdString();
        if (serverIsDefault_)
            QSettings().setValue(QStringLiteral("server/syncServer"), server.wsUrl());
        const auto session = server.session(QStringLiteral("ada@example.com"));
        ASSERT_FALSE(session.jwt.isEmpty());
        token = session.jwt;
        world.auth.tokenSource = [this] { return token; };
        world.joinRoom = [this](const QString &room) { EXPECT_TRUE(server.joinRoom(room, token)); };
        signIn(session.userId);
        apiClient.set(std::make_shared<VelkariAPIClient>(server.httpUrl(), &world.auth));
    }

    velkari::testing::SyncWorld world{fastTuning()};
    APIClientSource apiClient;
    FakeFolderPicker picker;
    Services services;
    LocalServer server;
    QString token;

private:
    std::optional<QString> firstName_;
    bool serverIsDefault_;
};

} // namespace velkari::test
