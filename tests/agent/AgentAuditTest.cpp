/*
 * Starts a real agent with deep audit logging on, sets a proxy password in three ways (a debug
 * command, a telnet line, a database import) and checks that none of the three texts can be found
 * in the log. The fixture holds the agent, its folder and one connected client. The test reads the
 * audit rows with sqlite3 while the agent runs, then takes the export, and searches the raw
 * database files only after the agent has stopped.
 */
#include "common/AAPITypes.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

using namespace agenttest;

namespace {

// Every file under root whose name starts with name (a database and its
// journals).
std::string filesNamed(const std::string& root, const std::string& name) {
    // With no match cat is not run at all and the result is empty, so a caller has to rule that
    // out before it takes a missing text as proof.
    return shell("find '" + root + "' -type f -name '" + name + "*' -exec cat {} +");
}


class AgentAudit : public ::testing::Test {
protected:
    void SetUp() override {
        telnetPort = freeLoopbackPort();
        ASSERT_EQ(0, mkdir(agent.path("upload").c_str(), 0700));
        agent.start({}, {{"ZOVRA_TELNET_PORT", std::to_string(telnetPort)}});
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(agent.connect(client)) << agent.output();
        ASSERT_EQ(200, apiPut(client, "/config/logging/general/enableDeepAuditLogs", "<val>true</val>"));
    }
    void TearDown() override {
        // The test body does both itself when it gets that far; after an early ASSERT this is what
        // ends the agent.
        client.disconnect();
        agent.terminate();
    }

    // type "db" for the database's own commands (import).
    std::string post(const std::string& uri, const std::string& name, const std::string& param,
                     const std::string& type = "user-defined") {
        AAPITestResponse response;
        // The param goes in as it stands, without a val element around it, so callers pass ready
        // XML.
        const std::string command = "<obj><att id=\"name\"><val>" + name + "</val></att><att id=\"type\"><val>" +
                                    type + "</val></att><att id=\"param\">" + param + "</att></obj>";
        EXPECT_TRUE(client.request(AAPI_POST, uri, command, response)) << name;
        EXPECT_EQ(200, response.status) << name << ": " << response.body;
        return response.body;
    }
    std::string deepAuditRows() {
        return shell("sqlite3 \"$(find '" + temp.path() + "' -name logs.db | head -1)\" "
                     "\"select details from logs where code = 20180\" 2>&1");
    }

    TempDir temp;
    AgentProcess agent{temp};
    AAPITestClient client;
    int telnetPort = 0;
};

}  // namespace

TEST_F(AgentAudit, PasswordsSetByCommandLineOrImportStayOutOfTheLog) {
    EXPECT_NE(std::string::npos, post("/config/device", "debugCmd",
                                      "<val>set /config/network/proxy address p.example password Dbg-Secret-1</val>")
                                     .find("Success"));

    ASSERT_EQ(200, apiPut(client, "/status/debug/telnetMode", "<val>true</val>"));
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = connectLoopback(telnetPort)) >= 0; })) << agent.output();
    // The first prompt is read away before sending; otherwise the next readUntil would stop at it
    // and miss the answer.
    readUntil(fd, "WYX> ");
    const std::string line = "set /config/network/proxy/password Telnet-Secret-2\r";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), send(fd, line.data(), line.size(), MSG_NOSIGNAL));
    const std::string reply = readUntil(fd, "WYX> ");
    EXPECT_NE(std::string::npos, reply.find("Success")) << reply;
    close(fd);

    const std::string document =
        "<db id=\"config\" version=\"1\"><obj class=\"Config\"><att id=\"network\"><obj class=\"NetworkSettings\">"
        "<att id=\"proxy\"><obj class=\"ProxySettings\"><att id=\"password\"><val>Import-Secret-3</val></att>"
        "</obj></att></obj></att></obj></db>";
    DataSet param(DataSet::OBJ);
    param.set("content", DataSet(document.c_str()));
    post("/config", "import", DataSet::toXML(param, false, true), "db");

    const std::vector<std::string> secrets = {"Dbg-Secret-1", "Telnet-Secret-2", "Import-Secret-3"};
    std::string rows;
    // Waits for the rows of both posted commands, because on a log still empty the searches for
    // the secrets would pass without showing anything.
    ASSERT_TRUE(eventually([&] {
        rows = deepAuditRows();
        return rows.find("/config/device/debugCmd") != std::string::npos &&
               rows.find("/config/import") != std::string::npos;
    })) << rows;
    // Only the word after "password" is replaced; the address stays readable.
    EXPECT_NE(std::string::npos,
              rows.find("set /config/network/proxy address p.example password [***sensitive data masked out***]"))
        << rows;
    EXPECT_NE(std::string::npos, rows.find("Action:post")) << rows;

    std::string exported = post("/config/logging/general", "exportToExcel",
                                "<obj><att id=\"logsFilter\"><obj/></att></obj>");
    client.disconnect();
    EXPECT_EQ(0, agent.terminate());
    // These are raw bytes, so text left in the journals or in freed pages is found too, which a
    // query would not show.
    const std::string stored = filesNamed(temp.path(), "logs.db");
    ASSERT_FALSE(stored.empty());
    for (const std::string& secret : secrets) {
        EXPECT_EQ(std::string::npos, rows.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, stored.find(secret)) << secret << " in logs.db or its journal";
        EXPECT_EQ(std::string::npos, exported.find(secret)) << secret << " in the export";
    }
}
