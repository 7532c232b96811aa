/*
 * Gives each test a fake agent, a DataConnection that talks to it, and vectors filled by the
 * connection's signals. Tests drive the connection with openSession() and send(), which wait for
 * an entry in sessions or answers, then check the collected signals and what requestsTo() finds on
 * the agent's side. The GUI session and token are static in DataConnection and outlive a fixture,
 * so SetUp drops them before it makes a new connection.
 */
#pragma once
// A DataConnection on the test thread against a fake agent with its web
// side, the status poll scripted with the web port; every answer signal
// the tests read is collected.
#include "UNIX_GUI/tray/DataConnection.h"
#include "common/AAPITypes.h"
#include "common/Paths.h"
#include "db/DataSet.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/FakeAgent.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Poll {
    bool success;
    int rc;
    QString answer;
};

class DataConnectionFixture : public ::testing::Test {
protected:
    static constexpr const char* kStatusPath = "/status/uiStatusReport";
    static constexpr const char* kDevicePath = "/status/device";
    static constexpr const char* kTokenPath = "/config/agent/serverType";

    void SetUp() override {
        Paths::setOverride(PathId::ApiSocket, agent->socketPath());
        DataConnection::DataConnection_callback_closeSessioncallback();
        agent->script(AAPI_GET, kTokenPath, {{200, "<val>portal</val>"}});
        connection = std::make_unique<DataConnection>(false);
        QObject::connect(connection.get(), &DataConnection::updateWyxInfoResponseSignal,
                         [this](bool ok, int rc, QString answer) { polls.push_back({ok, rc, answer}); });
        QObject::connect(connection.get(), &DataConnection::genSessionResponseSignal,
                         [this](bool ok, QString id) { sessions.emplace_back(ok, id); });
        QObject::connect(connection.get(), &DataConnection::dataResponseSignal,
                         [this](ResponseContainer response, RequestContainer request) {
                             answers.emplace_back(response, request);
                         });
    }
    void TearDown() override {
        // Goes before the vectors its signals fill. Left to member destruction it would outlive
        // them, as they are declared after it, and a late signal would write into a destroyed
        // vector.
        connection.reset();
        agent.reset();
        Paths::clearOverrides();
    }
    std::vector<FakeAgentRequest> requestsTo(const std::string& path) const {
        std::vector<FakeAgentRequest> out;
        // Needs a live agent, so it can't be called once a test has reset it. The matches are
        // copied in the order the agent lists them.
        for (const auto& r : agent->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    // A first poll that ends with a session and its token.
    QString openSession() {
        connection->updateWyxInfoRequest();
        // An entry left in sessions ends this wait at once and the old id is returned, so a test
        // that wants a second session clears the vector first.
        EXPECT_TRUE(waitUntil([this] { return !sessions.empty(); }));
        return sessions.empty() ? QString() : sessions.back().second;
    }
    void send(RequestContainer::DataRequestConnection channel, RequestContainer::DataRequestOperation operation,
              const QString& path, const char* body = nullptr) {
        // Counting first makes the wait end on a new answer, so consecutive sends fill answers in
        // their own order.
        const size_t before = answers.size();
        connection->dataRequest(RequestContainer(channel, operation, path,
                                                 body ? DataSet::fromXML(body) : DataSet(), &receiver, "onAnswer"));
        EXPECT_TRUE(waitUntil([&] { return answers.size() > before; }));
    }

    TrayTestFolders folders;
    // Its socket path comes from folders, which must therefore stay declared above it.
    std::unique_ptr<FakeAgent> agent = std::make_unique<FakeAgent>(folders.dir() / "api", true);
    std::unique_ptr<DataConnection> connection;
    QObject receiver;
    std::vector<std::pair<ResponseContainer, RequestContainer>> answers;
    std::vector<Poll> polls;
    std::vector<std::pair<bool, QString>> sessions;
};
