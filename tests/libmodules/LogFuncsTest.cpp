#include "libmodules/LogFuncs.h"
#include "libmodules/LogFuncs_common.h"
#include "libmodules/LogFuncs_sync.h"
#include "tests/support/LoggerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>

namespace {

using logtest::QuietTrace;
using logtest::TestLogger;

TEST(LogFuncs, BuildersWriteTheirFieldsOrTheDroppedEntry) {
    QuietTrace quiet;
    TestLogger logger;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;  // code|details
    } cases[] = {
        {"all fields", [] { LogReplicationFile(1, "s1", "f.txt", "/p", 0, "done", "bob"); },
         "20007|backupFileStatus:modified snapshot:s1 filename:f.txt path:/p resultCode:success "
         "resultMsg:done"},
        {"optional empty", [] { LogReplicationFile(0, "s1", "f.txt", "", 1, "", "bob"); },
         "20007|backupFileStatus:new snapshot:s1 filename:f.txt resultCode:failure"},
        {"two mandatory empty", [] { LogReplicationFile(0, "", "", "/p", 0, "", "bob"); },
         "30005|Class:ReplicationFile Field:filename"},
        {"via proxy", [] { LogConnectedToPortal("portal", IPAddress("0.0.0.1", AF_INET), "bob"); },
         "20021|name:portal ip:via proxy"},
        {"mandatory address unset", [] { LogConnectedToPortal("portal", IPAddress(), "bob"); },
         "30005|Class:ConnectedToPortal Field:ip"},
        {"optional address unset",
         [] { LogConnectionToPortalFailed("portal", IPAddress(), "refused", 0, 30, "bob"); },
         "20023|name:portal reason:refused retry:0 nextRetryDelay:30"},
        {"no fields", [] { LogAgentStartedUp("bob"); }, "50000|"},
    };
    for (const Case& c : cases) {
        logger.exec("DELETE FROM logs");
        c.call();
        ASSERT_TRUE(logger.drain()) << c.name;
        EXPECT_EQ((std::vector<std::string>{c.expected}),
                  logger.rows("SELECT code, details FROM logs WHERE username = 'bob'"))
            << c.name;
    }
}

TEST(LogFuncs, UnknownEnumerationThrowsAndWritesNothing) {
    QuietTrace quiet;
    TestLogger logger;
    EXPECT_THROW(LogReplicationFile(99, "s1", "f", "", 0, "", "bob"), DBException);
    ASSERT_TRUE(logger.drain());
    EXPECT_EQ(0, logger.count("username = 'bob'"));
}

TEST(LogFuncs, ValueHoldingAFieldMarkerReadsBackAsOneField) {
    QuietTrace quiet;
    TestLogger logger;
    LogReplicationFile(0, "s1", "f", "", 0, "failed at path:/x", "bob");
    ASSERT_TRUE(logger.drain());
    std::vector<std::string> details =
        logger.rows("SELECT details FROM logs WHERE username = 'bob'");
    ASSERT_EQ(1u, details.size());
    DataSet entry = logger->GetLogTemplate(20007);
    logger->AddDetails(20007, entry, reinterpret_cast<const unsigned char*>(details[0].c_str()));
    EXPECT_STREQ("failed at path:/x", entry.get("resultMsg").value());
    EXPECT_EQ(DataSet::NullDataSet, entry.get("path"));
}

}  // namespace
