#pragma once
// The transfer benchmarks' session with a portal over loopback TLS (the
// in-process one or the test portal): one transfer link with its FileSync,
// the folder variants, the input sets as files, and a backup run of one
// file. The agent's side runs pinned to one core while a PinnedToOneCore
// lives; the portal is started before and keeps every core.
#include "bench/InProcessPortal.h"
#include "bench/TransferBenchInput.h"
#include "bench/TransferStages.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Threads.h"
#include "common/LocalFS.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/CompressionFactory.h"
#include "fileSync/FileSync.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace transferbench {

struct Variant {
    const char* name;
    bool compress;
    bool encrypt;
    int method;
};

inline const Variant kVariants[] = {{"plain", false, false, CompressionFactory::Gzip},
                                    {"gzip", true, false, CompressionFactory::Gzip},
                                    {"snappy", true, false, CompressionFactory::Snappy},
                                    {"encrypted", false, true, CompressionFactory::Gzip},
                                    {"gzip+encrypted", true, true, CompressionFactory::Gzip}};
constexpr int kVariantCount = 5;

inline void initFolder(CloudFolder& folder, long long id, const Variant& variant) {
    static const std::string key(32, '\x42');
    folder.term();
    folder.init(id, variant.compress, variant.encrypt, key.data(), MockFilesOff, FolderChunking{false, 64, 640000},
                variant.method, "bench");
}

// The input set as a file "input-<n>" in a folder that lives as long as the process.
inline std::string inputFolder(int compressible) {
    static TempDir folder;
    const std::string name = "input-" + std::to_string(compressible);
    const std::string path = folder.path() + "/" + name;
    std::ifstream existing(path);
    if (!existing) {
        const std::string& data = transferBenchInput(compressible);
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    return folder.path();
}

// Traces would cost more than the transfer; this thread is the main one,
// so the stream checks of the worker threads stay quiet.
struct QuietAgent {
    QuietAgent() {
        gDLevel = DLOG_WARNING;
        setMainThread();
    }
};

class PinnedToOneCore {
public:
    PinnedToOneCore() {
        pthread_getaffinity_np(pthread_self(), sizeof mOld, &mOld);
        cpu_set_t one;
        CPU_ZERO(&one);
        const int cpu = sched_getcpu();
        CPU_SET(cpu < 0 ? 0 : cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~PinnedToOneCore() { pthread_setaffinity_np(pthread_self(), sizeof mOld, &mOld); }
    PinnedToOneCore(const PinnedToOneCore&) = delete;
    PinnedToOneCore& operator=(const PinnedToOneCore&) = delete;

private:
    cpu_set_t mOld;
};

class Session {
public:
    Session(int port, const std::string& caFile)
        : mLink(port, caFile, "5.0.0"),
          mSync(&mLink.client(), mLink.factory(), 0, nullptr, false) {}
    ~Session() { mSync.waitForThreads(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    FileSync& sync() { return mSync; }
    PortalLink& link() { return mLink; }

    // A listed cloud file as a restore sees it: the local file's attributes.
    static CloudFile cloudFile(const std::string& folder, const std::string& name) {
        CloudFile file;
        FSUtils::getFileInfo((folder + "/" + name).c_str(), file.mFileInfo, false, false);
        file.mPath = "Bench";
        file.mName = name;
        file.mSize = static_cast<long long>(file.mFileInfo.size);
        file.mListedSize = file.mSize;
        file.mAttributes = CloudUtils::toString(file.mFileInfo, name, false);
        return file;
    }

    // One backup run of the file under "Bench"; throws when it fails.
    void upload(CloudFolder& folder, const std::string& localFolder, const std::string& name) {
        LocalFS fs(localFolder, false);
        Manager manager;
        mSync.clearUploadFiles();
        mSync.initThreads();
        std::thread sender, committer;
        {
            std::lock_guard<std::mutex> start(manager.getStartLock());
            sender = std::thread([&] { mSync.threadSendMissingBlocks(&manager, nullptr, "bench"); });
            committer = std::thread([&] { mSync.threadBackupCommitFiles(&manager, nullptr, "bench"); });
        }
        CloudFile file = cloudFile(localFolder, name);
        auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
        int rc = -1;
        try {
            rc = mSync.UploadFile({&folder, name, &file, &fs, false, ""}, nullptr, nullptr, stats);
        } catch (const Exception&) {
            mSync.setUploadFinished();
            sender.join();
            committer.join();
            throw;
        }
        mSync.setUploadFinished();
        sender.join();
        committer.join();
        if (rc != 0 || manager.failed != 0) throw Exception("the upload failed: " + std::to_string(rc));
    }

private:
    class Manager : public BackupThreadManagerIface {
    public:
        std::mutex& getStartLock() override { return mStart; }
        void setThreadFinished(int, const std::string&, bool) override {}
        void setThreadFinishedWithRetry(int, const std::string&) override {}
        void incrementFailedLocalFiles() override { ++failed; }
        void incrementFailedFiles() override { ++failed; }
        std::atomic<int> failed{0};

    private:
        std::mutex mStart;
    };

    PortalLink mLink;
    FileSync mSync;
};

// What the stages of one transfer of an input set cost on this core, each
// measured once per process and scaled by the bytes it sees: chunking, the
// id check and the write see the file, the others what travels.
class StageCosts {
public:
    StageCosts(int compressible, const Variant& variant, double tlsSecondsPerByte)
        : mCompressible(compressible),
          mData(transferBenchInput(compressible)),
          mVariant(variant),
          mTlsSecondsPerByte(tlsSecondsPerByte) {}

    // Chunking with ids; for what is missing, the check of the bytes read
    // back, compression, AES, MD5 and TLS.
    double upload(bool everyChunkStored) {
        double seconds = once("chunk", [&] { transferstages::chunkWithIds(mData); });
        if (everyChunkStored) return seconds;
        seconds += once("read-back check", [&] { transferstages::fingerprintCheck(mData, mData.size()); });
        const double share = static_cast<double>(payloadBytes()) / static_cast<double>(mData.size());
        if (mVariant.compress) seconds += compression();
        if (mVariant.encrypt) seconds += share * once("encrypt", [&] { transferstages::encrypt(mData, mData.size()); });
        seconds += share * once("md5", [&] { transferstages::md5(mData, mData.size()); });
        return seconds + tls();
    }
    // From a copy: chunking and the id check; fetched: TLS, AES, the
    // decompression, the id check and the write.
    double restore(bool ontoCopy) {
        const double idCheck = once("id check", [&] { transferstages::idCheck(mData, mData.size()); });
        if (ontoCopy) return once("chunk", [&] { transferstages::chunkWithIds(mData); }) + idCheck;
        const double share = static_cast<double>(payloadBytes()) / static_cast<double>(mData.size());
        double seconds = tls() + idCheck + once("write", [&] {
            transferstages::writeFile(mData, TempDir().path() + "/restored");
        });
        if (mVariant.encrypt) seconds += share * once("decrypt", [&] { transferstages::decrypt(mData, mData.size()); });
        if (mVariant.compress) seconds += decompression();
        return seconds;
    }

private:
    bool snappy() const { return mVariant.method == CompressionFactory::Snappy; }
    long long payloadBytes() {
        if (!mVariant.compress) return static_cast<long long>(mData.size());
        compression();
        return sizes()[key(snappy() ? "snappy size" : "gzip size")];
    }
    double compression() {
        return once(snappy() ? "snappy" : "gzip", [&] {
            sizes()[key(snappy() ? "snappy size" : "gzip size")] =
                snappy() ? transferstages::compressedSize<SnappyOutputStream>(mData, mData.size())
                         : transferstages::compressedSize<CompressedOutputStream>(mData, mData.size());
        });
    }
    double decompression() {
        std::vector<std::string> blocks;
        if (!costs().count(key(snappy() ? "unsnappy" : "gunzip")))
            blocks = snappy() ? transferstages::snappyBlocks(mData, mData.size())
                              : transferstages::gzipBlocks(mData, mData.size());
        return once(snappy() ? "unsnappy" : "gunzip", [&] {
            if (snappy())
                transferstages::unsnappy(blocks);
            else
                transferstages::gunzip(blocks);
        });
    }
    double tls() { return static_cast<double>(payloadBytes()) * mTlsSecondsPerByte; }

    std::string key(const std::string& stage) const { return stage + "/" + std::to_string(mCompressible); }
    double once(const std::string& stage, const std::function<void()>& run) {
        auto found = costs().find(key(stage));
        if (found != costs().end()) return found->second;
        return costs()[key(stage)] = secondsOf(run);
    }
    static std::map<std::string, double>& costs() {
        static std::map<std::string, double> measured;
        return measured;
    }
    static std::map<std::string, long long>& sizes() {
        static std::map<std::string, long long> measured;
        return measured;
    }

    const int mCompressible;
    const std::string& mData;
    const Variant& mVariant;
    const double mTlsSecondsPerByte;
};

// One case against a portal of its own, the agent's side pinned to one
// core: range(0) the input set, range(1) the folder variant, range(2) the
// case's own flag, range(3) the portal: 0 in-process, 1 the test portal.
struct PortalCase {
    explicit PortalCase(const benchmark::State& state)
        : quiet(),
          compressible(static_cast<int>(state.range(0))),
          variant(kVariants[state.range(1)]),
          flag(state.range(2) != 0),
          inProcess(state.range(3) == 0),
          folderPath(inputFolder(compressible)),
          name("input-" + std::to_string(compressible)),
          bytes(transferBenchInput(compressible).size()),
          inProcessPortal(inProcess ? std::make_unique<InProcessPortal>() : nullptr),
          testPortal(inProcess ? nullptr : std::make_unique<TestPortal>()),
          port(inProcess ? inProcessPortal->port() : testPortal->listen(TestPortal::Cert::Good)),
          session(port, inProcess ? inProcessPortal->caFile() : testPortal->caFile()) {}

    // Runs `before`, untimed, and the body for every iteration, and keeps
    // the body's time.
    template <class Before, class Body>
    void timed(benchmark::State& state, Before before, Body body) {
        for (auto _ : state) {
            state.PauseTiming();
            before();
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            body();
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    // Rates in file bytes, labelled with the input set, the variant, what
    // the flag made of the case and the portal; beside them the rate of
    // the case's summed stages and how many times that sum the case took.
    void report(benchmark::State& state, const std::string& flagText, double stageSeconds) const {
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
        state.counters["stages_MBps"] = static_cast<double>(bytes) / stageSeconds / 1e6;
        state.counters["x_stages"] = seconds / static_cast<double>(state.iterations()) / stageSeconds;
        state.SetLabel(std::string(compressible ? "compressible " : "incompressible ") + variant.name + " " +
                       flagText + (inProcess ? ", in-process portal" : ", test portal"));
    }

    const QuietAgent quiet;
    const int compressible;
    const Variant& variant;
    const bool flag;
    const bool inProcess;
    const std::string folderPath;
    const std::string name;
    const size_t bytes;
    const std::unique_ptr<InProcessPortal> inProcessPortal;
    const std::unique_ptr<TestPortal> testPortal;
    const int port;
    // Measured before the pinning: each end of the link has a core of its
    // own, as with the portal.
    const double tlsSecondsPerByte = transferstages::tlsSecondsPerByte();
    PinnedToOneCore pinned;
    Session session;
    StageCosts stages{compressible, variant, tlsSecondsPerByte};
    double seconds = 0;
};

// Both input sets, every variant, the flag off and on, against each portal.
inline void allPortalCases(benchmark::internal::Benchmark* bench) {
    for (int compressible : {0, 1})
        for (int variant = 0; variant < kVariantCount; ++variant)
            for (int flag : {0, 1})
                for (int portal : {0, 1}) bench->Args({compressible, variant, flag, portal});
}

}  // namespace transferbench
