/*
 * Once per suite, an authority, its NAS certificates and one listener per certificate are added to
 * the shared portal, and the authority is written out as a DER file. Each test then calls
 * startNasAgent, which maps the name to a listener, passes the file's path in the environment and
 * connects the client. The helpers below it use that client to post commands and poll their
 * outcome, or read the portal's log, so those that talk to the agent need startNasAgent first.
 */
#pragma once
// A zovra-agent child and the suite's test portal with NAS listeners
// ("nas.test", certificates under a NAS authority of the suite's own): the
// agent is started trusting that authority, and the fixture attaches it the
// way the tray does and sends it configuration-database commands over its
// local socket.
#include "tests/agent/PortalAgentFixture.h"

#include "common/AAPITypes.h"
#include "db/NASSession.h"
#include "tests/support/DataSetText.h"
#include "tests/support/Eventually.h"

#include <fstream>
#include <map>
#include <string>
#include <vector>

class NasAgentFixture : public PortalAgentFixture {
protected:
    static void SetUpTestSuite() {
        PortalAgentFixture::SetUpTestSuite();
        TestCertificates& certs = sPortal->certificates();
        certs.makeAuthority("nasca", "/C=DE/O=Zovra Tests/CN=Zovra NAS CA");
        TestCertificates::Server nas;
        nas.subject = "/CN=nas.test";
        nas.altNames = "DNS:nas.test";
        nas.issuer = "nasca";
        // Both certificates share subject, alternative name and issuer, so a test can swap one
        // listener for the other without changing the name or the authority.
        for (const char* name : {"nas", "nas-renewed"}) {
            nas.name = name;
            sPortal->listen(name, certs.makeServer(nas));
        }
        // The subject and alternative name carry over from the loop; only the issuer differs, so
        // this certificate matches the name but does not chain to "nasca".
        nas.name = "nas-untrusted";
        nas.issuer = "self";
        sPortal->listen(nas.name, certs.makeServer(nas));
        sAuthority = sPortal->folder() + "/nas-ca.der";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any agent is started with its path.
        std::ofstream(sAuthority, std::ios::binary) << certs.der("nasca");
    }

    // Starts the agent with "nas.test" served by the "nas" listener.
    void startNasAgent(std::map<std::string, std::string> env = {}) {
        // The link has to exist before startAgent, which makes a plain one without "nas.test" only
        // when none is set.
        link = std::make_unique<AgentPortal>(*sPortal);
        link->serveNas("nas.test", port("nas"));
        env["ZOVRA_NAS_AUTHORITY_CERT"] = sAuthority;
        ASSERT_NO_FATAL_FAILURE(startAgent(env));
    }

    // Takes the port from the first matching "listen" entry in the portal's log, or 0 if that
    // listener was never started.
    static int port(const std::string& listener) {
        for (const JsonValue& entry : sPortal->log({{"kind", "listen"}, {"listener", listener}}))
            return entry["port"].asInt();
        return 0;
    }
    DataSet command(const std::string& path, const std::string& name, DataSet param) {
        AAPITestResponse response;
        const std::string body = DataSet::toXML(NASSession::generateCmdDS(name, param, 1));
        // A failed expectation is recorded but does not stop the helper; an empty body then
        // becomes a null data set instead of being parsed.
        EXPECT_TRUE(client.request(AAPI_POST, path, body, response));
        EXPECT_EQ(200, response.status) << response.body;
        return response.body.empty() ? DataSet::NullDataSet : DataSet::fromXML(response.body);
    }
    // "attachServer" as the tray starts it; the ended task.
    DataSet attachServer(const std::string& server, const std::string& user, const std::string& password) {
        DataSet param(DataSet::OBJ);
        param.setAttribute("server", DataSet(server.c_str()));
        param.setAttribute("username", DataSet(user.c_str()));
        param.setAttribute("password", DataSet(password.c_str()));
        // The answer is the path of a background task, which is polled below exactly as returned.
        const std::string task = command("/status/agent", "attachServer", param).value("");
        EXPECT_EQ(0u, task.find("/proc/bgtasks/")) << task;
        DataSet ended;
        // Waiting ends on "failed" as well, so a test can examine a refused attach. The last poll
        // stays in `ended`, which is also what a timeout prints.
        EXPECT_TRUE(agenttest::eventually([&] {
            ended = agenttest::apiGet(client, task);
            const std::string status = datasettest::text(ended, "status");
            return status == "completed" || status == "failed";
        })) << DataSet::toXML(ended);
        return ended;
    }
    std::vector<JsonValue> requests(const std::string& path, int since) {
        return sPortal->log({{"kind", "request"}, {"path", path}}, since);
    }
    bool attachedToNas() {
        return agenttest::eventually([&] {
            return datasettest::text(agenttest::apiGet(client, "/proc/agent"), "connection/description") ==
                   "Connected to server nas.test";
        });
    }

    inline static std::string sAuthority;
};
