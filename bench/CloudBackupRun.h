#pragma once
// One zovra-agent signed in to its own test portal over loopback TLS,
// backing up one folder of its storage root, without encryption or with a
// folder the user created encrypted under a passphrase, driven over the
// local API: manual runs and restores timed from outside, and the
// CPU seconds the agent and the portal spent. The agent reaches the portal
// through the native front (PortalFront.h), which serves the cloud backup's
// transfer itself, so that the Python portal does not bound the figures.
// For the benchmarks that run the built agent; each object starts and stops
// its own agent, front and portal.
#include "bench/BenchSourceDir.h"
#include "bench/PortalFront.h"
#include "bench/ProcessCpu.h"
#include "common/AAPITypes.h"
#include "db/DataSet.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench_backup {

inline std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}

inline std::string dirEntry(const std::string& name, bool included, const std::string& children) {
    return "<obj class=\"DirEntry\">" + att("name", name) + att("isIncluded", included ? "true" : "false") +
           "<att id=\"children\"><list>" + children + "</list></att></obj>";
}

inline void waitFor(const std::function<bool()>& done) {
    for (int waited = 0; waited < 3600000; waited += 20) {
        if (done()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("timed out");
}

inline std::string textAt(const DataSet& data, const char* path) {
    const DataSet value = data.getPathNoThrow(path);
    return value == DataSet::NullDataSet ? std::string() : std::string(value.value(""));
}

// One agent signed in to its own test portal, backing up one folder of its
// storage root to a gzip folder. launcher, when given, runs the agent (e.g.
// taskset and its options) and must end by executing the program. An
// encrypted backup has no folder until the agent creates it, as zovractl
// does for a user who chooses a passphrase.
class CloudBackup {
public:
    enum class Encryption { None, Passphrase };

    explicit CloudBackup(const std::string& device, const std::vector<std::string>& launcher = {},
                         Encryption encryption = Encryption::None)
        : mDevice(device), mEncryption(encryption) {
        setenv("ZOVRA_SOURCE_DIR", benchSourceDir().c_str(), 0);
        const TestPortal::Account account = TestPortal::Account::subscriber("bench", device, {"Cloud Backup"});
        mPortal.account(account);
        const JsonValue folder =
            encryption == Encryption::None
                ? JsonValue::Object{{"folderID", 77}}
                : JsonValue::Object{{"missing", true}, {"answer", JsonValue::Object{{"compressionMethod", "Gzip"}}}};
        mPortal.command({{"cmd", "folder"}, {"device", device}, {"folder", folder}});
        mFront = std::make_unique<portalfront::PortalFront>(mPortal, mPortal.listen(TestPortal::Cert::Good));
        mLink = std::make_unique<AgentPortal>(mPortal, mFront->port());
        mAgent = std::make_unique<agenttest::AgentProcess>(mTemp);
        mAgent->usePortal(*mLink);
        mAgent->useLauncher(launcher);
        mAgent->start({}, {});
        if (!mAgent->connect(mClient)) throw std::runtime_error("agent: " + mAgent->output());
        mkdir(mAgent->path("storage").c_str(), 0755);
    }

    std::string folder(const std::string& name) const { return mAgent->path("storage") + "/" + name; }

    // Backs up that folder of the storage root, signed in and attached.
    void select(const std::string& name) {
        putSettings(name);
        if (agenttest::signIn(mClient, "bench", "bench password") != 200) throw std::runtime_error("sign-in");
        waitFor([&] {
            return textAt(agenttest::apiGet(mClient, "/status/services/ZovraPortal"), "connectionState") ==
                   "Connected";
        });
        putSettings(name);
        if (agenttest::apiPut(mClient, "/config/agent/setupWizardStatus", "<val>finished</val>") != 200)
            throw std::runtime_error("wizard");
        if (mEncryption == Encryption::Passphrase) createEncryptedFolder();
        waitFor([&] { return textAt(agenttest::apiGet(mClient, "/proc/backup/status"), "id") == "OK"; });
        waitFor([&] { return agenttest::apiGet(mClient, "/status/sync/backupTaskId") != DataSet::NullDataSet; });
    }

    // One manual run: the seconds from the start to the front's end of its
    // snapshot; then waits, untimed, until the task is free again. Throws
    // when the run did not complete.
    double run() {
        const std::string before = lastEnd();
        const int ends = mFront->store().snapshotEnds();
        const auto start = std::chrono::steady_clock::now();
        AAPITestResponse answer;
        if (!mClient.request(AAPI_POST, "/status/sync",
                             "<obj>" + att("type", "user-defined") + att("name", "start") +
                                 "<att id=\"param\"><obj/></att></obj>",
                             answer) ||
            answer.status != 200)
            throw std::runtime_error("start refused: " + answer.body);
        if (!mFront->store().waitForEnds(ends + 1, 3600)) throw std::runtime_error("no end of the snapshot");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        waitFor([&] { return lastEnd() != before; });
        const std::string result =
            textAt(agenttest::apiGet(mClient, "/proc/backup/history"), "syncLastStatus/lastSyncResult");
        if (result != "Completed successfully") throw std::runtime_error("run: " + result);
        // The history keeps whole seconds: the next run's end must differ.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return seconds;
    }

    // One restore of the whole backup below the storage folder's "restored":
    // the seconds from the request to its end in the restore history. Throws
    // when it did not complete.
    double restore() {
        const std::string before = restoreEnd();
        const std::string param = "<obj>" + att("restoreRootFolder", "/root/restored") + att("overwrite", "always") +
                                  "<att id=\"files\"><list>" + dirEntry("root", true, "") + "</list></att></obj>";
        const auto start = std::chrono::steady_clock::now();
        AAPITestResponse answer;
        if (!mClient.request(AAPI_POST, "/status/sync",
                             "<obj>" + att("type", "user-defined") + att("name", "restorestart") +
                                 "<att id=\"param\">" + param + "</att></obj>",
                             answer) ||
            answer.status != 200)
            throw std::runtime_error("restore refused: " + answer.body);
        // The status document is built for each read, at a cost to the
        // agent that the figure would include: while the task's id is
        // published the restore runs, and only a read without it asks for
        // the history's end.
        waitFor([&] {
            if (agenttest::apiGet(mClient, "/status/sync/restoreTaskId") != DataSet::NullDataSet) return false;
            const std::string end = restoreEnd();
            return end != before && !end.empty();
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string result = textAt(agenttest::apiGet(mClient, "/proc/backup/backupStatus"),
                                          "restoreHistory/syncLastStatus/lastSyncResult");
        if (result != "Completed successfully") throw std::runtime_error("restore: " + result);
        // The history keeps whole seconds: the next end must differ.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return seconds;
    }
    std::string restored() const { return mAgent->path("storage") + "/restored"; }

    pid_t agentPid() const { return mAgent->pid(); }
    TestPortal& portal() { return mPortal; }
    portalfront::CloudStore& store() { return mFront->store(); }
    double agentCpu() const { return cpuSeconds(mAgent->pid()); }
    // The Python portal's CPU seconds, and the front's.
    double portalCpu() const { return cpuSeconds(mPortal.pid()); }
    double frontCpu() const { return mFront->cpuSeconds(); }

private:
    // zovractl reads the passphrase from its standard input when that is
    // not a terminal.
    void createEncryptedFolder() {
        waitFor([&] { return textAt(agenttest::apiGet(mClient, "/proc/backup/status"), "id") == "NoFolder"; });
        const std::string command = "printf '%s\\n' 'Bench backup phrase 7!' | ZOVRA_API_SOCKET='" +
                                    mAgent->socketPath() + "' '" + builtPath(ZOVRACTL_BIN) +
                                    "' command exec /status/services createFolderAndSave encryptionMode "
                                    "SecretKeyEncryption --secret sharedSecret >/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot create the encrypted folder");
        if (textAt(agenttest::apiGet(mClient, "/config/cloudbackup"), "encryptionMode") != "SecretKeyEncryption")
            throw std::runtime_error("the folder is not encrypted");
    }
    void putSettings(const std::string& name) {
        const std::string tree = dirEntry("root", false, dirEntry("root", false, dirEntry(name, true, "")));
        const std::string body =
            "<obj class=\"CloudBackupSettings\">" + att("encryptionMode", "NoEncryption") +
            "<att id=\"applicationsTopic\"><obj class=\"BackupApplicationsTopic\"/></att>"
            "<att id=\"backupPolicy\"><obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
            "<obj class=\"BackupSet\">" +
            att("name", "Bench") + att("isEnabled", "true") + att("booleanFunction", "OR") +
            "<att id=\"directoryTree\">" + tree + "</att><att id=\"filterRules\"><list/></att></obj>"
            "</list></att></obj></att></obj>";
        if (agenttest::apiPut(mClient, "/config/cloudbackup", body) != 200) throw std::runtime_error("settings");
    }
    std::string lastEnd() {
        return textAt(agenttest::apiGet(mClient, "/proc/backup/history"), "syncLastStatus/lastEndedSync");
    }
    std::string restoreEnd() {
        return textAt(agenttest::apiGet(mClient, "/proc/backup/backupStatus"),
                      "restoreHistory/syncLastStatus/lastEndedSync");
    }

    std::string mDevice;
    Encryption mEncryption;
    TempDir mTemp;
    TestPortal mPortal;
    std::unique_ptr<portalfront::PortalFront> mFront;
    std::unique_ptr<AgentPortal> mLink;
    std::unique_ptr<agenttest::AgentProcess> mAgent;
    AAPITestClient mClient;
};

}  // namespace bench_backup
