// Starting the file-manager integration: registration through the
// platform's registrar, listening, and the port file under the home folder.
#include "tests/UNIX_GUI/ShellExtFixture.h"

#include "UNIX_GUI/tray/PlatformFactory.h"

#include <QTcpServer>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

// Log shared between the seam, which owns it, and the registrars, which write to it. The order of
// entries is the order of calls.
struct RegistrarCalls {
    std::vector<std::string> calls;
};

// Keeps a plain pointer to the log and does not own it, so entries can still be read whatever
// happens to the registrar itself.
class RecordingRegistrar : public IShellExtRegistrar {
public:
    explicit RecordingRegistrar(RegistrarCalls* calls) : m_calls(calls) {}
    void registerShellExtension(const QString& extensionPath) override {
        m_calls->calls.push_back("register " + extensionPath.toStdString());
    }
    void enableShellExtension() override { m_calls->calls.push_back("enable"); }

private:
    RegistrarCalls* m_calls;
};

// Installs the recording registrar before the fixture's controller is made.
struct RegistrarSeam {
    RegistrarSeam() {
        // The maker captures this seam's address, so the seam must stay in place while the maker
        // is installed.
        PlatformFactory::setShellExtRegistrarMaker([this] { return std::make_unique<RecordingRegistrar>(&calls); });
    }
    // Puts an empty maker back, because the installed one would otherwise point at a destroyed
    // seam in the next test.
    ~RegistrarSeam() { PlatformFactory::setShellExtRegistrarMaker({}); }
    RegistrarCalls calls;
};

class NativityControllerTest : public ::testing::Test {
protected:
    std::string portFilePath() const { return folders.home() + "/.zovraShell/port"; }
    std::string portFile() const {
        std::ifstream in(portFilePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        // lstat looks at a link itself, not its target. EXPECT is used because ASSERT cannot
        // return from a function with a value.
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        // The mask drops the file type bits and keeps the permissions with setuid, setgid and
        // sticky.
        return st.st_mode & 07777;
    }
    // Port 5000 gives "5000,{...}" and a newline, with the identifier read from the live server.
    std::string expectedLine(int port) {
        return std::to_string(port) + "," + nativity.getServer()->getUuid().toStdString() + "\n";
    }

    // Member order matters: the home folder and the registrar maker are in place before the
    // controller is built, and it is destroyed before either goes.
    TrayTestFolders folders;
    RegistrarSeam seam;
    NativityController nativity;
};

TEST_F(NativityControllerTest, ThePortFileHoldsOneLineOwnerOnlyAndReplacesTheOldOne) {
    const std::string folder = folders.home() + "/.zovraShell";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The old text has 64 bytes, while the new line has at most 45 (5 digits, comma, 38, newline).
    // Overwriting without truncating would leave a tail that the comparison below catches.
    std::ofstream(portFilePath()) << "123456789,{an-identifier-of-an-earlier-run-that-is-longer}\nmore\n";
    const std::string old = folders.home() + "/.liferay-nativity";
    std::filesystem::create_directories(old + "/sub");
    std::ofstream(old + "/sub/file") << "x";

    nativity.start();

    const quint16 port = nativity.getServer()->serverPort();
    ASSERT_GE(port, 1000);
    ASSERT_LE(port, 65533);
    EXPECT_EQ(portFile(), expectedLine(port));
    EXPECT_EQ(modeOf(portFilePath()), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary file left";
    // 32 hex digits, 4 hyphens and 2 braces make 38.
    EXPECT_EQ(nativity.getServer()->getUuid().size(), 38);
}

TEST_F(NativityControllerTest, AnOldFolderThatIsALinkIsLeftWithItsTarget) {
    const std::string target = folders.dir() / "elsewhere";
    std::filesystem::create_directories(target);
    std::ofstream(target + "/keep") << "x";
    std::filesystem::create_directory_symlink(target, folders.home() + "/.liferay-nativity");
    nativity.start();
    // A recursive removal that followed the link would have deleted this file.
    EXPECT_TRUE(std::filesystem::exists(target + "/keep"));
}

TEST_F(NativityControllerTest, ASecondStartDoesNothing) {
    nativity.start();
    ASSERT_EQ(seam.calls.calls.size(), 2u);
    // The name comes from the second part of the test binary's path: /opt/tool/bin/t would give
    // "tool Extension.app".
    EXPECT_EQ(seam.calls.calls[0], "register /Library/zovra-agent/bin/" +
                                       (QCoreApplication::applicationFilePath().split('/', Qt::SkipEmptyParts).at(1) +
                                        " Extension.app")
                                           .toStdString());
    EXPECT_EQ(seam.calls.calls[1], "enable");
    // With the file gone, a second start that wrote it again would show.
    std::filesystem::remove(portFilePath());
    const quint16 port = nativity.getServer()->serverPort();
    nativity.start();
    EXPECT_EQ(seam.calls.calls.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(portFilePath()));
    EXPECT_EQ(nativity.getServer()->serverPort(), port);
}

TEST_F(NativityControllerTest, RefusedListeningWritesPortZeroAfterAHundredDraws) {
    QTcpServer holder;
    // The holder keeps this port bound for the whole test, so every draw yields a port that cannot
    // be listened on.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    int draws = 0;
    nativity.getServer()->setPortDraw([&] {
        ++draws;
        return holder.serverPort();
    });
    nativity.start();
    EXPECT_FALSE(nativity.getServer()->isListening());
    EXPECT_EQ(draws, ShellExtServer::kListenAttempts);
    EXPECT_EQ(portFile(), expectedLine(0));
}

TEST_F(NativityControllerTest, ABusyPortIsDrawnAgain) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 free = probe.serverPort();
    // Closing the probe releases a port the system has just found to be free.
    probe.close();
    std::vector<quint16> ports = {holder.serverPort(), holder.serverPort(), free};
    size_t next = 0;
    // Two busy draws, then the free one; at() throws if a fourth is asked for.
    nativity.getServer()->setPortDraw([&] { return ports.at(next++); });
    nativity.start();
    EXPECT_EQ(nativity.getServer()->serverPort(), free);
    EXPECT_EQ(portFile(), expectedLine(free));
}

class NativityRestartTest : public ShellExtFixture {};

TEST_F(NativityRestartTest, StopAndStartListenAnewWithTheSameIdentifierAndAcceptOnce) {
    int loads = 0;
    QObject::connect(&nativity, &NativityController::nativityLoadedSignal, [&] { ++loads; });
    nativity.start();
    const auto first = fx.portFile();
    nativity.stop();
    EXPECT_FALSE(nativity.getServer()->isListening());
    EXPECT_FALSE(manager.isInitiated());
    nativity.start();
    const auto second = fx.portFile();
    // The identifier must survive the restart, but the port may change, so it is checked only
    // against the running server.
    EXPECT_EQ(second.second, first.second);
    EXPECT_EQ(second.first, nativity.getServer()->serverPort());
    EXPECT_TRUE(nativity.getServer()->isListening());

    identify("a");
    fx.send("a", {R"({"command":"echo","value":"once"})" "\n"});
    // Six messages come before the echo, which is therefore at index 6.
    const auto messages = waitMessages("a", 7);
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[6].json["value"].asString(), "once");
    // Nothing more comes: a double accept would have sent the set-up twice.
    fx.send("a", {R"({"command":"echo","value":"last"})" "\n"});
    const auto after = waitMessages("a", 8);
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[7].json["value"].asString(), "last");
    EXPECT_EQ(loads, 1);
}

}  // namespace
