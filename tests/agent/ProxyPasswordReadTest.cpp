/*
 * Stores a manual proxy configuration in the agent's database, then reads its password back
 * through sessions that differ in peer, permission and source. Only the root local user with full
 * permission on the "local" source gets the stored obscured text; the other combinations get the
 * mask. Each session reads the password directly and inside two enclosing objects, so masking has
 * to hold for whole subtrees too.
 */
#include "common/Password.h"
#include "db/NASSession.h"
#include "db/SessionPeer.h"
#include "tests/agent/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

const char* const kMask = "***DONTCHANGE***";

class ProxyPasswordReadTest : public agenttest::AgentDBFixture {
protected:
    void SetUp() override {
        agenttest::AgentDBFixture::SetUp();
        start();
        // Kept in obscured form because the revealed case compares against this text, not the
        // plain password.
        stored = Password("proxy-secret").getObscured();
        DataSet proxy(DataSet::OBJ, "ProxySettings");
        proxy.setAttribute("configurationMode", DataSet("manual"));
        proxy.setAttribute("address", DataSet("127.0.0.1"));
        proxy.setAttribute("port", DataSet(3128));
        proxy.setAttribute("username", DataSet("alice"));
        proxy.setAttribute("password", DataSet(stored.c_str()));
        ASSERT_TRUE(commitSet("/config/network/proxy", proxy));
    }

    std::string readPassword(const SessionPeer& peer, tUserPermission permission, const char* source,
                             const std::string& path) {
        std::unique_ptr<NASSession> session(
            NASSession::generateSession(db, peer, "tester", permission, source, "", 2, SessionFlags::standard()));
        DataSet answer = session->get(path);
        // path must be a leading part of the full password path, since substr throws past its end.
        // For "/config" the rest is "/network/proxy/password", looked up without its leading
        // slash; for the full path it is empty and the answer itself is the value.
        const std::string rest = std::string("/config/network/proxy/password").substr(path.size());
        return (rest.empty() ? answer : answer.get(rest.substr(1))).value("");
    }

    std::string stored;
};

TEST_F(ProxyPasswordReadTest, OnlyAFullLocalSessionReadsTheStoredForm) {
    // The second row differs from the first only in permission and the last only in peer, so each
    // condition is shown to matter by itself.
    struct Case {
        SessionPeer peer;
        tUserPermission permission;
        const char* source;
        bool revealed;
    } cases[] = {
        {SessionPeer::localUser("root"), PERM_FULL, "local", true},
        {SessionPeer::localUser("root"), PERM_READ, "local", false},
        {SessionPeer::authenticated("admin"), PERM_FULL, "gui", false},
        {SessionPeer::authenticated("admin"), PERM_FULL, "portal", false},
        {SessionPeer::internal("CLI"), PERM_FULL, "local", false},
    };
    for (const Case& c : cases) {
        for (const std::string path : {"/config/network/proxy/password", "/config/network/proxy", "/config"}) {
            const std::string value = readPassword(c.peer, c.permission, c.source, path);
            EXPECT_EQ(c.revealed ? stored : kMask, value) << c.peer.name << " " << c.source << " " << path;
        }
    }
    std::unique_ptr<NASSession> local(NASSession::generateSession(
        db, SessionPeer::localUser("root"), "tester", PERM_FULL, "local", "", 2, SessionFlags::standard()));
    EXPECT_EQ("alice", std::string(local->get("/config/network/proxy/username").value("")));
}

}  // namespace
