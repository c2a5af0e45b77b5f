#pragma once

#include "LocalServer.h"

#include <gtest/gtest.h>

namespace velkari::test {

// A suite of tests that share one local development server, started once for the suite; each test is skipped when
// it did not start.
class LocalServerSuite : public ::testing::Test
{
public:
    static inline LocalServer *server = nullptr;

protected:
    static void SetUpTestSuite()
    {
        server = new LocalServer;
        if (!server->start())
            GTEST_FAIL() << "local server did not start: " << server->lastError().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        if (!server || !server->isRunning())
            GTEST_SKIP() << "no local server";
    }
};

} // namespace velkari::test
