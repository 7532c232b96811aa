/*
 * Checks how the genGUISession command turns a caller's session into a web session. Each test puts
 * a SessionCreator on the fixture's database together with a Table, which keeps the new sessions
 * in memory. create sends the command through the caller's session, and the text of the answer is
 * the id under which the test then finds the new session in the table. The creator has to exist
 * before the command is sent.
 */
#include "db/SessionCreator.h"

#include "tests/db/SessionTestSupport.h"

#include <map>

using sesstest::SessionFixture;

namespace {

class Table : public SessionCreator::SessionTable {
public:
    ~Table() override {
        // The table owns the sessions handed to addSession, so they are freed here and nowhere
        // else in these tests.
        for (auto& entry : sessions) delete entry.second.first;
    }
    bool isLive(const std::string& id) override { return sessions.count(id) != 0; }
    std::string addSession(NASSession* session, bool expirable) override {
        // Ids count up from id1. They stay unique because nothing erases an entry; with removal,
        // size() + 1 could repeat an id still in use.
        const std::string id = "id" + std::to_string(sessions.size() + 1);
        session->setId(id);
        sessions[id] = {session, expirable};
        return id;
    }
    std::map<std::string, std::pair<NASSession*, bool>> sessions;
};

class SessionCreatorTest : public SessionFixture {
protected:
    DataSet create(NASSession& caller, const char* existing, const char* autoLogout) {
        DataSet param(DataSet::OBJ);
        if (existing) param.setAttribute("existingSession", DataSet(existing));
        if (autoLogout) param.setAttribute("autoLogout", DataSet(autoLogout));
        return caller.execute("/status", NASSession::generateCmdDS("genGUISession", param, 1));
    }
    Table table;
};

TEST_F(SessionCreatorTest, WebSessionsInheritTheCallersIdentityAndNoMore) {
    SessionCreator creator(db, &table);
    const struct {
        const char* name;
        tUserPermission permission;
    } callers[] = {{"full", PERM_FULL}, {"read", PERM_READ}};
    for (const auto& c : callers) {
        SCOPED_TRACE(c.name);
        auto caller = session(c.permission, SessionPeer::localUser("alice"));
        const std::string id = create(*caller, nullptr, nullptr).value("");
        ASSERT_TRUE(table.isLive(id));
        NASSession* web = table.sessions[id].first;
        EXPECT_TRUE(table.sessions[id].second) << "expirable by default";
        EXPECT_EQ(c.permission, web->getPermission());
        EXPECT_EQ(SessionCreator::kGUISessionSource, web->getSource());
        EXPECT_EQ(SessionPeer::LOCAL_USER, web->getPeer().kind);
        EXPECT_EQ("alice", web->getPeer().name);
        EXPECT_EQ("tester", web->getUser());
        EXPECT_EQ(2, web->getLocation());
        // A live session named by the caller is answered as it is.
        EXPECT_EQ(id, create(*caller, id.c_str(), nullptr).value(""));
    }
    // A caller nobody identified holds the defaults-only permission and
    // may not create sessions at all.
    auto anonymous = session(PERM_FULL, SessionPeer::unidentified());
    EXPECT_THROW(create(*anonymous, nullptr, nullptr), Exception);
}

TEST_F(SessionCreatorTest, WithoutAutoLogoutTheNewSessionSupersedesThePrevious) {
    SessionCreator creator(db, &table);
    auto caller = session();
    const std::string first = create(*caller, nullptr, "false").value("");
    // No live session is called gone, so the request leads to a new session instead of being
    // answered with the given id.
    const std::string second = create(*caller, "gone", "false").value("");
    EXPECT_NE(first, second);
    EXPECT_FALSE(table.sessions[first].second);
    EXPECT_TRUE(table.sessions[first].first->isSuperseded());
    EXPECT_FALSE(table.sessions[second].first->isSuperseded());
    // The end of the caller's session supersedes the latest web session too, which no newer one
    // had replaced.
    caller.reset();
    EXPECT_TRUE(table.sessions[second].first->isSuperseded());
}

}  // namespace
