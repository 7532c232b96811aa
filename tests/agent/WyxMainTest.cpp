/*
 * Runs the agent's start-up steps one at a time, then the service object that joins them. The
 * first two tests need no database: they redirect a path with Paths::setOverride, put files into a
 * temporary folder and look at the flags or the copied file. The others use AgentDBFixture, where
 * a step writes to the configuration tree and read() fetches the result by its path. Those for
 * single steps call start() first, while the last one builds a ClientBackupService and checks what
 * its constructor and destructor leave behind.
 */
#include "AgentTestSupport.h"

#include "agent/ClientBackupService.h"
#include "agent/WyxMain.h"
#include "common/tBaseTimeDate.h"
#include "fileSync/SSLEncryptHandler.h"
#include "libagent/CLIHandler.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using agenttest::AgentDBFixture;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing too.
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Each switch adds its own bit: logToFile gives 8, telnetMode gives 2, both give 10. A value such
// as "maybe" adds nothing and leaves the other switch's bit in place.
TEST(StartUpFlags, ConfXmlCaseTable) {
    TempDir temp;
    Paths::setOverride(PathId::InstallDir, temp.path());
    const struct {
        const char* conf;  // null: no file
        unsigned expected;
    } cases[] = {
        {nullptr, 0},
        {"<obj><att id=\"service\"><obj><att id=\"logToFile\"><val>true</val></att></obj></att></obj>", 8},
        {"<obj><att id=\"service\"><obj><att id=\"telnetMode\"><val>true</val></att>"
         "<att id=\"logToFile\"><val>true</val></att></obj></att></obj>",
         10},
        {"<obj><att id=\"service\"><obj><att id=\"telnetMode\"><val>false</val></att></obj></att></obj>", 0},
        {"<obj><att id=\"other\"><val>1</val></att></obj>", 0},
        {"<obj><att id=\"service\"><obj><att id=\"logToFile\"><val>true</val></att>"
         "<att id=\"telnetMode\"><val>maybe</val></att></obj></att></obj>",
         8},
        {"not xml at all", 0},
    };
    for (const auto& c : cases) {
        // Removes the previous case's file, so that the null case really runs without one.
        unlink((temp / "conf.xml").c_str());
        if (c.conf) temp.writeFile("conf.xml", c.conf);
        unsigned flags = 0;
        gatherConf(flags);
        EXPECT_EQ(flags, c.expected) << (c.conf ? c.conf : "no file");
    }
    // The last case's unreadable conf.xml is still there, so the call has no bit to add and 0x10
    // must come back unchanged.
    unsigned flags = 0x10;
    gatherConf(flags);
    EXPECT_EQ(flags, 0x10u) << "bits already set stay";
    // The overrides are static state that outlives this test, and the folder they name goes away
    // with temp.
    Paths::clearOverrides();
}

TEST(DefaultDB, CopiedOnlyWhenMissingAndNotEmpty) {
    TempDir temp;
    Paths::setOverride(PathId::EtcDir, temp.path());
    const std::string dbDir = temp / "data/";
    ASSERT_EQ(mkdir(dbDir.c_str(), 0755), 0);
    // Starts as true so that the false below must come from the call.
    bool existed = true;

    handleDefaultDB(dbDir, existed);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(exists(dbDir + "db.xml")) << "no defaults, no file";

    temp.writeFile("db-defaults.xml", "");
    handleDefaultDB(dbDir, existed);
    EXPECT_FALSE(exists(dbDir + "db.xml")) << "empty defaults write none";

    // The explicit length carries the string past its NUL byte; without it the text would stop
    // after 26 bytes.
    const std::string defaults("<?xml version=\"1.0\"?>\n<db>\0\x01 bytes</db>\r\n", 36);
    temp.writeFile("db-defaults.xml", defaults);
    handleDefaultDB(dbDir, existed);
    EXPECT_FALSE(existed);
    EXPECT_EQ(temp.readFile("data/db.xml"), defaults) << "a byte-for-byte copy";

    // Content unlike the defaults makes an overwrite visible.
    temp.writeFile("data/db.xml", "mine");
    handleDefaultDB(dbDir, existed);
    EXPECT_TRUE(existed);
    EXPECT_EQ(temp.readFile("data/db.xml"), "mine");
    Paths::clearOverrides();
}

TEST_F(AgentDBFixture, InstallDateIsRecordedOnce) {
    start();
    setInstallDate(db);
    const std::string first = read("/config/agent/installDate").value("");
    ASSERT_FALSE(first.empty());
    // Two dates written in quick succession could read the same, so a fixed date replaces the
    // first before the second call.
    ASSERT_TRUE(commitSet("/config/agent/installDate", DataSet(tDateTime(1000000000))));
    const std::string older = read("/config/agent/installDate").value("");
    setInstallDate(db);
    EXPECT_EQ(read("/config/agent/installDate").value(""), older);
}

TEST_F(AgentDBFixture, DebugSwitchesAreRecorded) {
    start();
    registerTelnetInDB(true);
    registerLogToFileInDB(true);
    EXPECT_TRUE(read("/status/debug/telnetMode").boolValue());
    EXPECT_TRUE(read("/status/debug/logToFile").boolValue());
    registerTelnetInDB(false);
    EXPECT_FALSE(read("/status/debug/telnetMode").boolValue());
}

// The switch is set to true first, so the false read at the end comes from the failed opening.
TEST_F(AgentDBFixture, LogFileThatCannotBeOpenedTurnsTheSwitchBack) {
    start();
    registerLogToFileInDB(true);
    outputLogToFile((mTemp / "no/such/folder/agent.log").c_str());
    EXPECT_FALSE(read("/status/debug/logToFile").boolValue());
}

TEST_F(AgentDBFixture, CompositionRootAppliesTheLoadedConfiguration) {
    // The parent comes first because mkdir creates one level only.
    for (const char* dir : {"install", "install/res"})
        ASSERT_EQ(mkdir((mTemp / dir).c_str(), 0755), 0);
    Paths::setOverride(PathId::ApiSocket, mTemp / "install/res/zovrad_api");
    Paths::setOverride(PathId::MsgPipe, mTemp / "install/res/naspipe");
    Paths::setOverride(PathId::OsRelease, mTemp / "os-release");
    // Declared outside the block because the port is needed again after the service is destroyed.
    int port = 0;
    {
        ClientBackupService service(CLIHandler::instance(8000), 0, dbDir() + "/", dbDir() + "/", mTemp / "www", "", false);
        EXPECT_TRUE(exists(dbDir() + "/db.xml")) << "the configuration was loaded and stored";
        port = read("/status/agent/httpServer/port").intValue();
        EXPECT_GT(port, 0) << "the HTTP-server controller had its first apply";
        EXPECT_FALSE(std::string(read("/config/device/hostname").value("")).empty())
            << "the agent configuration canonized the first notification";
        EXPECT_TRUE(exists(mTemp / "install/res/zovrad_api"));
        const std::unique_ptr<EncryptHandler> handler = service.getEncryptHandler();
        EXPECT_NE(dynamic_cast<SSLEncryptHandler*>(handler.get()), nullptr);
        // The first handler is still held here, so a second one cannot reuse its address.
        EXPECT_NE(service.getEncryptHandler().get(), handler.get()) << "a new handler on every call";
    }
    // Teardown closed the HTTP server's listener.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}
