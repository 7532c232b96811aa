// Single-sign-on tickets on the fake millisecond clock: the switch, the
// 20-character comparison, the 60000 ms lifetime and the 32-bit wrap.
#include "libcloudBackup/portal/SSOTicketManager.h"

#include "common/Exception.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "db/DefaultCfgStoreHelper.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Registers tickets through the SingleSignOn command and checks them with IsTicketValid, moving a
// fake clock between the two so that a ticket's age is exact. The setting that allows single
// sign-on lives in a temporary database and is switched on before each test. Members are built in
// the order declared, and that order matters: the store needs the temporary folder, and the ticket
// manager needs the database.
class SSOTicketManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        database.db->initPersistent(1, &store);
        allow(true);
    }
    void allow(bool on) { ASSERT_TRUE(database.db->setWithTransaction("/config/gui/adminRemoteAccessSSO", DataSet(on))); }
    std::string registerTicket(const std::string& ticket, const std::string& user = "admin",
                               const char* accessFolders = nullptr) {
        DataSet params(DataSet::OBJ);
        params.setAttribute("username", DataSet(user.c_str()));
        params.setAttribute("clientIP", DataSet("192.0.2.7"));
        params.setAttribute("accessTicket", DataSet(ticket.c_str()));
        if (accessFolders) params.setAttribute("accessFolders", DataSet(accessFolders));
        return tickets.SingleSignOn(&params).value("");
    }
    bool valid(const std::string& ticket) {
        std::string user, ip;
        bool folders = false;
        return tickets.IsTicketValid(ticket, user, ip, folders);
    }

    FakeClock clock;
    TempDir files;
    tasktest::TempDatabase database;
    DefaultCfgStoreHelper store{files / "db.xml"};
    SSOTicketManager tickets{database.db};
};

TEST_F(SSOTicketManagerTest, RefusedWhileSingleSignOnIsOff) {
    allow(false);
    EXPECT_EQ("PermissionDenied", registerTicket("t1"));
    allow(true);
    // Switching the setting back on does not bring the ticket to life: a refused one was not kept.
    EXPECT_FALSE(valid("t1"));
}

TEST_F(SSOTicketManagerTest, ValidTicketGivesItsUserAddressAndFolderRight) {
    EXPECT_EQ("OK", registerTicket("abc", "alice", "false"));
    std::string user, ip;
    // Starts as the opposite of the expected value, so the call has to write it.
    bool folders = true;
    ASSERT_TRUE(tickets.IsTicketValid("abc", user, ip, folders));
    EXPECT_EQ("alice", user);
    EXPECT_EQ("192.0.2.7", ip);
    EXPECT_FALSE(folders);
    // Presented again while young: still valid.
    EXPECT_TRUE(valid("abc"));
    EXPECT_FALSE(valid("abd"));
}

TEST_F(SSOTicketManagerTest, FolderRightDefaultsToTrue) {
    const struct {
        const char* given;
        bool expected;
    } cases[] = {{nullptr, true}, {"not a boolean", true}, {"true", true}, {"false", false}};
    for (const auto& c : cases) {
        // Each case has its own ticket text. With a shared one the oldest ticket would answer for
        // all the cases.
        registerTicket(std::string("t-") + (c.given ? c.given : "none"), "u", c.given);
        std::string user, ip;
        bool folders = !c.expected;
        ASSERT_TRUE(tickets.IsTicketValid(std::string("t-") + (c.given ? c.given : "none"), user, ip, folders));
        EXPECT_EQ(c.expected, folders) << (c.given ? c.given : "absent");
    }
}

TEST_F(SSOTicketManagerTest, ComparesTheFirstTwentyCharacters) {
    registerTicket("01234567890123456789-registered");
    EXPECT_TRUE(valid("01234567890123456789"));
    EXPECT_TRUE(valid("01234567890123456789-other tail"));
    // Nineteen characters are not a match for the twenty that are compared.
    EXPECT_FALSE(valid("0123456789012345678"));
}

TEST_F(SSOTicketManagerTest, LivesSixtyThousandMilliseconds) {
    registerTicket("short-lived");
    // The limit itself is still inside the lifetime; the millisecond after it is not.
    clock.advanceMs(60000);
    EXPECT_TRUE(valid("short-lived"));
    clock.advanceMs(1);
    EXPECT_FALSE(valid("short-lived"));
}

TEST_F(SSOTicketManagerTest, OlderTicketOfTheSameTextAnswersFirst) {
    registerTicket("same", "first");
    clock.advanceMs(30000);
    registerTicket("same", "second");
    std::string user, ip;
    bool folders = false;
    ASSERT_TRUE(tickets.IsTicketValid("same", user, ip, folders));
    EXPECT_EQ("first", user);
    // The first ticket is now 60001 ms old and gone, the second 30001 ms and valid.
    clock.advanceMs(30001);
    ASSERT_TRUE(tickets.IsTicketValid("same", user, ip, folders));
    EXPECT_EQ("second", user);
}

TEST_F(SSOTicketManagerTest, MillisecondClockWrapKeepsYoungTickets) {
    // 2^32 ms lies 400 ms after this reading.
    clock.setUptime(4294966, 896000000);
    registerTicket("across-the-wrap");
    clock.advanceMs(1000);
    EXPECT_TRUE(valid("across-the-wrap"));
    clock.advanceMs(59000);
    EXPECT_TRUE(valid("across-the-wrap"));
    // 1000 + 59000 + 1 makes 60001 ms, so the lifetime ends at the same point as without a wrap.
    clock.advanceMs(1);
    EXPECT_FALSE(valid("across-the-wrap"));
}

TEST_F(SSOTicketManagerTest, MissingParameterFailsTheCommand) {
    // The ticket itself is left out; the other two parameters are there.
    DataSet params(DataSet::OBJ);
    params.setAttribute("username", DataSet("alice"));
    params.setAttribute("clientIP", DataSet("192.0.2.7"));
    EXPECT_THROW(tickets.SingleSignOn(&params), Exception);
}

}  // namespace
