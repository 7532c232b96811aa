#pragma once
// The built zovra-agent signed in to a test portal of its own over loopback
// TLS, with one cloud folder over a generated tree of small files (100
// directories of 1,000 files of 100-1,000 bytes, divided by
// ZOVRA_BENCH_SCALE), or another device of the same user on a portal it
// shares: what the sync benchmarks share. On a portal of its own the
// agent may reach it through the native front (PortalFront.h), whose
// upload role and store then serve the sync upload. Waits poll the
// agent's cache or API at a fixed pace, because the agent is busy and the
// cache query is not free; every wait gives up after an hour.
#include "bench/BenchSourceDir.h"
#include "bench/PortalFront.h"
#include "bench/ProcessCpu.h"
#include "bench/RandomTree.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

class SyncBenchAgent {
public:
    // Has the portal relay folder's versions between devices "bench-a" and
    // "bench-b", and give the folder's address in the portal as /Docs.
    static void relayBetweenTwoDevices(TestPortal& portal, int folder) {
        TestPortal::Route details;
        details.method = "POST";
        details.path = "";
        details.body = "<obj><att id=\"updatedFolders\"><list><obj><att id=\"rc\"><val>0</val></att><att id=\"id\">"
                       "<val>" + std::to_string(folder) + "</val></att><att id=\"cumuloUrl\"><val>/Docs</val></att>"
                       "<att id=\"folderEntry\"><obj><att id=\"name\"><val>Docs</val></att></obj></att></obj>"
                       "</list></att></obj>";
        portal.route(details, "getUpdatedFoldersList");
        portal.command({{"cmd", "sync_relay"},
                        {"devices", JsonValue::Array{"bench-a", "bench-b"}},
                        {"folders", JsonValue::Array{folder}}});
    }

    static constexpr int kOneHourSeconds = 3600;

    // Who serves the sync upload of an agent on a portal of its own.
    enum class Upload { Portal, Front };

    // logLevel: the agent's trace level, or 0 to keep its default.
    SyncBenchAgent(const std::string& device, long long folder, int logLevel = 0, Upload upload = Upload::Portal)
        : SyncBenchAgent(nullptr, device, folder, logLevel, 100000 / bench_tree::scale(), 100, 1000, upload) {}
    // On a portal of the caller's (kept alive until this is destroyed),
    // with a tree of files files (none: an empty folder) of minSize to
    // maxSize bytes.
    SyncBenchAgent(TestPortal* shared, const std::string& device, long long folder, int logLevel, int files,
                   int minSize = 100, int maxSize = 1000, Upload upload = Upload::Portal)
        : mFolder(folder), mOwnPortal(shared ? nullptr : std::make_unique<TestPortal>()),
          mPortal(shared ? *shared : *mOwnPortal) {
        if (upload == Upload::Front) {
            if (shared) throw std::logic_error("the front serves the upload of an agent on a portal of its own");
            mFront = std::make_unique<portalfront::PortalFront>(mPortal, mPortal.listen(TestPortal::Cert::Good));
        }
        setenv("ZOVRA_SOURCE_DIR", benchSourceDir().c_str(), 0);
        const TestPortal::Account account = TestPortal::Account::subscriber("bench", device, {"Cloud folders"});
        mPortal.account(account);
        mPortal.command({{"cmd", "sync_folders"},
                         {"device", device},
                         {"folders", JsonValue::Array{JsonValue::Object{{"folderID", std::to_string(folder)}}}}});
        mkdir(mRoot.c_str(), 0755);
        tree = std::make_unique<bench_tree::Tree>(mRoot + "/Docs", files, minSize, maxSize);
        mLink = mFront ? std::make_unique<AgentPortal>(mPortal, mFront->port()) : std::make_unique<AgentPortal>(mPortal);
        mAgent = std::make_unique<agenttest::AgentProcess>(mTemp);
        mAgent->usePortal(*mLink);
        mAgent->start({}, {{"ZOVRA_SYNC_CACHE_ROOT", mTemp / "cache"}});
        if (!mAgent->connect(mClient)) fail("no socket");
        if (logLevel != 0 &&
            agenttest::apiPut(mClient, "/config/logging/general/logLevel", val(std::to_string(logLevel))) != 200)
            fail("log level");
        if (agenttest::signIn(mClient, account.user, account.password) != 200) fail("sign-in refused");
        waitUntil("connected", [&] {
            return datasettest::text(agenttest::apiGet(mClient, "/status/services/ZovraPortal"),
                                     "connectionState") == "Connected";
        });
        mDevice = device;
    }

    // Turns sync on for the tree's folder and returns once every file of
    // the tree is synced by the cache's rows; relayed: the portal's relay
    // (started by the caller) pulls the changes, not an upload role of
    // this device alone.
    void syncTheTree(bool relayed = false) {
        turnSyncOn(relayed);
        waitForSyncedFiles(tree->files.size());
    }

    // Seconds from turning sync on: to a row in the cache for every file of
    // the tree (the first scan's hand-off done, before which nothing is
    // uploaded) and to the last file synced.
    struct Stages {
        double scanned = 0;
        double synced = 0;
    };
    Stages syncTheTreeInStages() {
        const auto start = std::chrono::steady_clock::now();
        const auto since = [&start] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        Stages stages;
        turnSyncOn(false);
        const std::string files = std::to_string(tree->files.size());
        waitUntil("scanned", [&] { return cacheQuery("select count(*) from files where name like 'f%';") == files; });
        stages.scanned = since();
        waitForSyncedFiles(tree->files.size());
        stages.synced = since();
        return stages;
    }

    // Returns once the cache holds count synced files of the tree's names.
    void waitForSyncedFiles(size_t count) const {
        const std::string files = std::to_string(count);
        waitUntil("synced", [&] {
            return cacheQuery("select count(*) from files where name like 'f%' and synced=1;") == files;
        });
    }

    // One query on the sync cache, read-only beside the running agent.
    std::string cacheQuery(const std::string& sql) const {
        std::string out = agenttest::shell("sqlite3 -readonly '" + (mTemp / "cache") + "/CloudSync.db' \"" + sql +
                                           "\" 2>/dev/null");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Throws with the end of the agent's trace.
    [[noreturn]] void fail(const std::string& what) const {
        const std::string trace = mAgent ? mAgent->output() : std::string();
        throw std::runtime_error(what + "\n" + trace.substr(trace.size() - std::min<size_t>(trace.size(), 4000)));
    }

    TestPortal& portal() { return mPortal; }
    const agenttest::AgentProcess& agent() const { return *mAgent; }
    double agentCpu() const { return cpuSeconds(mAgent->pid()); }
    double portalCpu() const { return cpuSeconds(mPortal.pid()); }
    // The front's CPU seconds; 0 without one.
    double frontCpu() const { return mFront ? mFront->cpuSeconds() : 0; }
    // The front's upload role once sync is on; null without a front.
    const portalfront::SyncUploadRole* uploadRole() const { return mUploadRole; }
    portalfront::PortalFront* front() { return mFront.get(); }
    unsigned long long agentContextSwitches() const { return contextSwitches(mAgent->pid()); }
    const std::string& workFolder() const { return mTemp.path(); }

    std::unique_ptr<bench_tree::Tree> tree;

private:
    // Turns sync on for the tree's folder (see syncTheTree for relayed).
    void turnSyncOn(bool relayed) {
        if (!agenttest::syncOneFolder(mClient, mRoot, mFolder, "Docs", tree->root).empty())
            fail("sync settings refused");
        if (relayed) {
            mPortal.waitFor({{"kind", "sync_relay"}, {"device", mDevice}}, 1, kOneHourSeconds);
        } else {
            mPortal.waitFor({{"kind", "session"}, {"link", "sync"}, {"accepted", true}}, 1, kOneHourSeconds);
            if (mFront)
                mUploadRole = &mFront->startUpload(mDevice, {static_cast<uint32_t>(mFolder)});
            else
                mPortal.command({{"cmd", "sync_upload"},
                                 {"device", mDevice},
                                 {"folders", JsonValue::Array{std::to_string(mFolder)}}});
        }
    }

    static std::string val(const std::string& text) { return "<val>" + text + "</val>"; }
    void waitUntil(const std::string& what, const std::function<bool()>& done) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kOneHourSeconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) fail("not " + what + " within an hour");
            if (mUploadRole && !mUploadRole->failure().empty())
                fail("not " + what + ": the front's upload role stopped: " + mUploadRole->failure());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    const long long mFolder;
    TempDir mTemp;
    std::string mRoot = mTemp / "Sync";
    std::unique_ptr<TestPortal> mOwnPortal;
    TestPortal& mPortal;
    // Goes after the agent, which ends its links first.
    std::unique_ptr<portalfront::PortalFront> mFront;
    portalfront::SyncUploadRole* mUploadRole = nullptr;
    std::unique_ptr<AgentPortal> mLink;
    std::unique_ptr<agenttest::AgentProcess> mAgent;
    AAPITestClient mClient;
    std::string mDevice;
};
