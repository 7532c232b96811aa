/*
 * Copies the files of the backup selection into a tar archive in a local folder, split into parts
 * and encrypted on request, with a small XML companion beside it. startSeeding wraps run, which
 * checks the target, takes a snapshot, clears old seeding files, walks the shares, and then writes
 * the companion and closes the archive. Each outcome goes through finishSeeding, which updates the
 * history, the event log and the background task. Progress and stop requests meet in mData: other
 * threads set its status, and the walk polls it after each write.
 */
#include "libcloudBackup/backup/SeedingTask.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/FileInputStream.h"
#include "common/LimitSizeFileOutputStream.h"
#include "common/LocalFS.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "common/TarOutputStream.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "fileSync/AesKey.h"
#include "fileSync/EncryptedOutputStream.h"
#include "fileSync/SyncProgCallback.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/GenericCommand.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/TaskEnums.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libcloudBackup/backupSets/FilterFilesIterator.h"
#include "libmodules/LogEnums.h"
#include "libmodules/LogFuncs_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

const char* const SeedingTask::kArchiveName = "zovra-seeding.tar";
const char* const SeedingTask::kCompanionName = "zovra-seeding.xml";

namespace {

const char* const kTaskName = "Seeding in progress";
const char* const kFilesLogLevelPath = "/config/logging/general/backupLogFilesLevel";
const char* const kStatusPath = "/status/sync";
constexpr int kCopyBuffer = 65536;
// Ordinals of "FilesLogLevel" as fileEnded uses them: 0 logs successes and failures, 2 logs
// neither, and the value between them, the fallback, logs failures only.
constexpr int kLogEveryFile = 0;
constexpr int kLogNothing = 2;

// A write into the archive failed: the run cannot go on.
class ArchiveFailure : public Exception {
public:
    using Exception::Exception;
};

// Publishes or clears the run's background-task id at "/status/sync": only
// the main loop commits.
class SeedingTaskIdCommand : public GenericCommand {
public:
    SeedingTaskIdCommand(DB* db, int id) : mDB(db), mId(id) {}
    void operator()() override {
        // The command frees itself on every way out, so it must be made with new and run just
        // once.
        std::unique_ptr<SeedingTaskIdCommand> self(this);
        try {
            // The whole node is read and written back, so that only seedingTaskId changes in it.
            DataSet status = mDB->get(kStatusPath, nullptr, false, false);
            if (status == DataSet::NullDataSet) status = mDB->constructFromPath(kStatusPath);
            // An id of 0 stands for no running task and is written as null.
            status.setAttribute("seedingTaskId", mId ? DataSet(mId) : DataSet::NullDataSet);
            if (!mDB->setWithTransaction(kStatusPath, status))
                DlogFunc(DLOG_ERROR, "Failed to write seedingTaskId\n");
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to write seedingTaskId: %s\n", e.getFullText().c_str());
        }
    }

private:
    DB* mDB;
    int mId;
};

// Returns before the value is written, since the command waits for the main loop; db must still
// exist then. Without a database nothing is published.
void publishTaskId(DB* db, int id) {
    if (db) ServiceDispatcher::instance()->execLater(new SeedingTaskIdCommand(db, id));
}

// One of the names a run writes into the target: the archive, its numbered
// parts, the companion file.
bool isSeedingFileName(const std::string& name) {
    // Decides what removeSeedingFiles may delete, so it matches narrowly: "zovra-seeding.tar" and
    // "zovra-seeding.tar.12" pass, while "zovra-seeding.tar.bak" and "zovra-seeding.tar.1a" do
    // not.
    const std::string archive = SeedingTask::kArchiveName;
    if (name == archive || name == SeedingTask::kCompanionName) return true;
    // The dot is part of the compared prefix; a name shorter than the prefix simply compares
    // unequal.
    if (name.compare(0, archive.size() + 1, archive + ".") != 0) return false;
    const std::string number = name.substr(archive.size() + 1);
    // A bare trailing dot has no part number, and the loop below would let it through.
    if (number.empty()) return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string replaceBackslashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// 16 lower-case hexadecimal characters, the text form the archive starts with.
std::string randomIvText() {
    unsigned char raw[8];
    // A failed random source ends the run rather than leaving raw unset.
    if (RAND_bytes(raw, sizeof raw) != 1) throw Exception("Failed to create initialization vector");
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // High half first: the byte 0xa7 becomes "a7", so 8 bytes give 16 characters.
    for (unsigned char b : raw) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

// Encrypts the archive key with the portal's RSA public key and returns it as base64 text. An
// empty or unreadable key, or a failing OpenSSL call, throws.
std::string wrapKey(const std::string& publicKeyDer, const AesKey& key) {
    // d2i_PUBKEY moves the pointer it is given, hence a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(publicKeyDer.data());
    EVP_PKEY* pkey = publicKeyDer.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyDer.size()));
    if (!pkey) throw Exception("Failed to get portal's certifcate public key");
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> keyHolder(pkey, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    // The first encrypt call has no output buffer and only reports the size needed; the second one
    // below fills the buffer.
    size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, key.bytes, AesKey::kLength) <= 0)
        throw Exception("Failed to encrypt aes key");
    std::vector<unsigned char> out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, key.bytes, AesKey::kLength) <= 0)
        throw Exception("Failed to encrypt aes key");
    // The second call may have lowered length to the bytes really written, so length and not the
    // buffer's size counts here.
    return StringUtils::base64Encode(reinterpret_cast<const char*>(out.data()), static_cast<unsigned>(length));
}

}  // namespace

// ---------------------------------------------------------------- SeedingData

void SeedingData::setProgress(const std::string& text, E_BgTaskInternalStatus internal) {
    // Text and phase change under one lock, so that a reader never meets a half-written string.
    std::lock_guard<std::mutex> lock(mLock);
    mProgress = text;
    mInternalStatus = internal;
}

std::string SeedingData::progressText() {
    std::lock_guard<std::mutex> lock(mLock);
    return mProgress;
}

E_BgTaskInternalStatus SeedingData::internalStatus() {
    std::lock_guard<std::mutex> lock(mLock);
    return mInternalStatus;
}

// Wipes the figures and the stop status of an earlier run. It has to come before the new
// background task id is stored, because it sets taskId to 0.
void SeedingData::initialize() {
    files = 0;
    bytes = 0;
    taskId = 0;
    runningStatus = 0;
    syncStatus = 0;
    endTime = 0;
    setProgress("Start seeding...", RUN_PHASE_SEEDING);
}

// ---------------------------------------------------------- progress callback

SeedingTaskProgCallback::SeedingTaskProgCallback(DB* db, SeedingData* data) : mFilesLogLevel(1), mData(data) {
    // Without a database or a stored value the level stays 1. A text that is no member of the enum
    // throws and also ends up as 1, so a bad setting cannot stop a run.
    try {
        DataSet level = db ? db->get(kFilesLogLevelPath, nullptr, false, false) : DataSet::NullDataSet;
        if (level != DataSet::NullDataSet) mFilesLogLevel = enumOrdinalThrows("FilesLogLevel", level.value(""));
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "SyncTaskProgCallback: Failed to read %s: %s\n", kFilesLogLevelPath,
                 e.getFullText().c_str());
        mFilesLogLevel = 1;
    }
}

// The counts passed in are ignored: run keeps files and bytes in mData itself. The result is 0
// even after a stop, which shows through getSyncStatus instead.
int SeedingTaskProgCallback::updateTotal(const std::string& text, int, long long, E_BgTaskInternalStatus status) {
    mData->setProgress(text, status);
    return 0;
}

eRSSyncStatus SeedingTaskProgCallback::getSyncStatus() { return static_cast<eRSSyncStatus>(mData->syncStatus.load()); }

// Writes the log record of one file. Level 2 drops it, failures are logged at the other levels,
// and a success is logged at level 0 only.
void SeedingTaskProgCallback::fileEnded(const std::string& snapshot, const std::string& name,
                                        const std::string& path, const tDateTime& start, eRSSyncStatus status,
                                        const std::string& message, const FileSyncStatistics& statistics,
                                        const bool& isNew) {
    if (mFilesLogLevel == kLogNothing) return;
    long long totalBytes = 0, requestedBytes = 0, totalChunks = 0, requestedChunks = 0;
    statistics.getStatistics(totalBytes, requestedBytes, totalChunks, requestedChunks);
    const tDateTime now(rs_calendar_time());
    if (status != RS_SYNC_OK) {
        std::string text = message;
        // For these three states a fixed text replaces the caller's message; any other failure
        // keeps its own.
        if (status == RS_SYNC_TIMED_OUT) text = "Timed out";
        if (status == RS_SYNC_PAUSED) text = "Paused";
        if (status == RS_SYNC_CANCELLED) text = "Canceled";
        LogFileTransferFailed(FILE_STATUS_FAILED, snapshot, name, path,
                              {start, now, 1, text, totalChunks, requestedChunks, totalBytes, requestedBytes}, "");
        return;
    }
    if (mFilesLogLevel == kLogEveryFile)
        LogFileTransferred(isNew ? FILE_STATUS_NEW : FILE_STATUS_MODIFIED, snapshot, name, path,
                           {start, now, 0, message, totalChunks, requestedChunks, totalBytes, requestedBytes}, "");
}

// ----------------------------------------------------------------- the task

SeedingTask::SeedingTask(SyncModule* module) : mSyncModule(module), mDB(module ? module->getDB() : nullptr) {}

// A task deleted without a recorded stop is marked as cancelled first. The registry was given this
// pointer in run, so it is told before the object goes; instanceIfCreated avoids creating a
// registry just for that.
SeedingTask::~SeedingTask() {
    if (!mProgCallback || mProgCallback->getSyncStatus() == RS_SYNC_OK) {
        mData.runningStatus = TASK_STATUS_STOPPED;
        mData.syncStatus = RS_SYNC_CANCELLED;
    }
    mProgCallback.reset();
    if (BgTaskMgr* registry = BgTaskMgr::instanceIfCreated()) registry->taskerGone(this);
}

// Path and flag change under one lock, so that run cannot pair a new path with the old flag.
void SeedingTask::setData(const std::string& targetPath, bool encrypt) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mTargetPath = targetPath;
    mEncrypt = encrypt;
}

// Clearing the flag wakes termSeeding. startSeeding does not clear it, so whoever runs the seeding
// must do so on every way out, or termSeeding waits without end.
void SeedingTask::setRunning(bool running) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mRunning = running;
    if (!running) mCond.notify_all();
}

bool SeedingTask::isRunning() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRunning;
}

// Only records the request; the run notices it at its next check and does the cleaning up. Returns
// 0 for a new request, or the status already held when the run has been stopped before.
int SeedingTask::StopTask() {
    if (mProgCallback && mData.syncStatus != RS_SYNC_OK) return mData.syncStatus;
    mData.runningStatus = TASK_STATUS_STOPPED;
    mData.syncStatus = RS_SYNC_CANCELLED;
    return 0;
}

// Asks for a stop and blocks until setRunning(false). It must not be called on the thread that
// runs the seeding, which could then never clear the flag.
void SeedingTask::termSeeding() {
    try {
        std::unique_lock<std::recursive_mutex> lock(mMutex);
        if (mRunning) {
            DlogFunc(DLOG_DEBUG, "Requested to term seeding\n");
            // An earlier stop keeps its own status; only a run still in order is marked as
            // cancelled.
            if (mData.syncStatus == RS_SYNC_OK) {
                mData.runningStatus = TASK_STATUS_STOPPED;
                mData.syncStatus = RS_SYNC_CANCELLED;
            }
            // The wait gives up one level of the recursive mutex. A caller already holding mMutex
            // would keep setRunning out and block for good.
            mCond.wait(lock, [this] { return !mRunning; });
        }
        DlogFunc(DLOG_DEBUG, "Term seeding\n");
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "termSeeding failed: %s\n", e.what());
    }
}

void SeedingTask::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                              DataSet& result) {
    // No total is counted before the walk, so there is nothing to take a percentage of.
    percentage = 0;
    status = mData.runningStatus;
    description = mData.progressText();
    setResult(result);
}

// Builds the same kind of progress record a sync task gives. The transfer and change fields are
// constant zeros; only the totals, the text and the phase come from mData.
void SeedingTask::setResult(DataSet& result) {
    result = DataSet(DataSet::OBJ, "SyncTaskProgress");
    result.setAttribute("actualtransferredSize", DataSet("0"));
    result.setAttribute("changedFiles", DataSet("0"));
    result.setAttribute("changedSize", DataSet("0"));
    result.setAttribute("progstring", DataSet(mData.progressText().c_str()));
    result.setAttribute("totalFiles", DataSet(mData.files.load()));
    result.setAttribute("totalSize", DataSet(std::to_string(mData.bytes.load()).c_str()));
    result.setAttribute("transferredFiles", DataSet(0));
    result.setAttribute("transferredSize", DataSet("0"));
    result.setAttribute("speed", DataSet("0"));
    std::string internal;
    // A phase without a name in the enum leaves the attribute out.
    if (enumString("BgTaskInternalStatus", mData.internalStatus(), internal))
        result.setAttribute("internalStatus", DataSet(internal.c_str()));
}

// Maps the task status to the code kept in the history: 0 to 3 give 4, completed and warnings give
// 0, the rest 2. The range test comes first and wins.
E_GenericRC SeedingTask::getFinalRC(E_TaskRunningStatus status) {
    if (status >= 0 && status <= 3) return 4;
    if (status == TASK_STATUS_COMPLETED || status == TASK_STATUS_WARNINGS) return 0;
    return 2;
}

// Ends a run once, on success, failure or cancel alike. The history is filled in two steps around
// the event log, and a null history is skipped. The log's Exception is caught, so the background
// task is still ended and the published id cleared.
void SeedingTask::finishSeeding(E_TaskRunningStatus status, const std::string& resultText,
                                const std::string& snapshotName) {
    // A reference, so the changes below land in the module's own history.
    DataSet& history = mSyncModule->getSeedingHistory();
    const bool haveHistory = history != DataSet::NullDataSet;
    const E_GenericRC rc = getFinalRC(status);
    const tDateTime start(mStartTime);
    const tDateTime now(rs_calendar_time());
    if (haveHistory) {
        DataSet last = history.getAttributeNoThrow("syncLastStatus");
        // The first run finds no status object yet; it is created here, which the later step
        // relies on when it adds lastSyncRC.
        if (last == DataSet::NullDataSet) last = history.setAttribute("syncLastStatus", DataSet(DataSet::OBJ, "SyncLastStatus"));
        last.setAttribute("lastStartedSync", DataSet(start.strVal(true).c_str()));
        last.setAttribute("lastEndedSync", DataSet(now.strVal(true).c_str()));
        last.setAttribute("lastSyncResult", DataSet(resultText.c_str()));
        // A run with warnings counts as successful here too, although some files were left out.
        if (status == TASK_STATUS_WARNINGS || status == TASK_STATUS_COMPLETED)
            history.setAttribute("lastSuccessfulSync", DataSet(now.strVal(true).c_str()));
    }
    // Read once, so that the log record and the history carry the same figures.
    const long long files = mData.files, bytes = mData.bytes;
    // The background task and the history get the end even when the event
    // log refuses its record.
    try {
        if (status == TASK_STATUS_WARNINGS)
            LogBackupEndedWithWarnings(0, {start, 2, 0, resultText, files, bytes, 0, 0}, 0, 0, snapshotName, "");
        else if (status == TASK_STATUS_COMPLETED)
            LogBackupEnded(0, {start, 2, 0, resultText, files, bytes, 0, 0}, 0, 0, snapshotName, "");
        else
            LogBackupFailed(0, {start, 2, 1, resultText, files, bytes, 0, 0}, 0, 0, snapshotName, "");
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to log the end of seeding: %s\n", e.getFullText().c_str());
    }
    if (haveHistory) {
        std::string rcText;
        if (enumString("GenericRC", rc, rcText)) history.get("syncLastStatus").setAttribute("lastSyncRC", DataSet(rcText.c_str()));
        history.setAttribute("totalFiles", DataSet(static_cast<int>(files)));
        history.setAttribute("totalSize", DataSet(bytes));
    }
    DataSet result;
    setResult(result);
    mData.endTime = static_cast<long long>(rs_calendar_time());
    // Kept in a local, because the debug line still needs the id after the task has ended.
    const int id = mData.taskId;
    mData.runningStatus = status;
    BgTaskMgr::instance()->endBgTask(id, status, "Seeding completed", result, false);
    DlogFunc(DLOG_DEBUG, "Finish seeding... task id = %d, rc = %d\n", id, status);
    // Reset only after endBgTask has used the id; the published one follows through the main loop.
    mData.taskId = 0;
    publishTaskId(mDB, 0);
}

// Deletes the archive, its numbered parts and the companion, and leaves other entries of the
// folder alone. Problems are logged and not thrown, so the failure handlers can call it freely.
void SeedingTask::removeSeedingFiles(const std::string& targetPath) {
    const int folder = ::open(targetPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        DlogFunc(DLOG_ERROR, "Failed to open seeding folder %s\n", targetPath.c_str());
        return;
    }
    // The listing gets a descriptor of its own; the removals go through the
    // one that stays, so a folder renamed meanwhile cannot redirect them.
    const int listed = ::dup(folder);
    // On success the directory stream owns the copied descriptor and closedir closes it; on
    // failure it is still ours to close.
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!entries) {
        if (listed >= 0) ::close(listed);
        ::close(folder);
        DlogFunc(DLOG_ERROR, "Failed to list seeding folder %s\n", targetPath.c_str());
        return;
    }
    // Names are gathered before anything is removed, since what readdir returns for a folder
    // changing under it is not specified.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(entries))
        if (isSeedingFileName(entry->d_name)) names.push_back(entry->d_name);
    ::closedir(entries);
    // One failed removal does not keep the others from being tried. With flags 0, unlinkat does
    // not remove folders.
    for (const std::string& name : names)
        if (::unlinkat(folder, name.c_str(), 0) != 0)
            DlogFunc(DLOG_ERROR, "Failed to remove %s/%s\n", targetPath.c_str(), name.c_str());
    ::close(folder);
}

// Throws unless the target is an existing folder other than the root. It also refuses a volume's
// top folder when an enabled backup set takes in everything, or a whole share lying on that
// volume.
void SeedingTask::checkPath() {
    std::string target;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        target = mTargetPath;
    }
    // Both sides are compared as resolved paths, so a symbolic link to a volume is recognised as
    // that volume.
    std::string real;
    struct stat st;
    if (target.empty() || !FSUtils::getRealPath(target.c_str(), real) || ::stat(real.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        throw Exception("Seeding target is not an existing folder: " + target);
    // The root folder holds the system and every share.
    if (real == "/") throw Exception("Destination volume contains data for backup");

    DataSet sets;
    try {
        sets = mDB->get("/config/cloudbackup/backupPolicy/includeSets", nullptr, false, false);
    } catch (const Exception&) {
        // Sets that cannot be read count as no sets, which leaves only the checks above.
        sets = DataSet::NullDataSet;
    }
    for (const auto& entry : mSyncModule->getSeedingShares()) {
        const std::string& share = entry.first;
        const std::string volume = mSyncModule->logicalFileSystemGetVolPath(entry.second.mVolumeName);
        std::string volumeReal;
        // Only the volume's top folder matches: with a volume at /vol1, the target /vol1 is
        // examined further and /vol1/seed is not.
        if (volume.empty() || !FSUtils::getRealPath(volume.c_str(), volumeReal) || volumeReal != real) continue;
        if (sets == DataSet::NullDataSet || !sets.isType(DataSet::LIST)) continue;
        for (DataSet::Iterator it = sets.begin(); !it.atEnd(); ++it) {
            const DataSet set = *it;
            // A set without the attribute counts as enabled.
            if (!set.getBoolValueIfExist("isEnabled", true)) continue;
            const DataSet tree = DataSet::memberOrNull(set, "directoryTree");
            if (tree == DataSet::NullDataSet) continue;
            const DataSet children = DataSet::memberOrNull(tree, "children");
            const bool noChildren = children == DataSet::NullDataSet || children.isEmptyList();
            // An included root without children means everything is selected, whatever the share
            // is called.
            if (tree.getBoolValueIfExist("isIncluded", false) && noChildren)
                throw Exception("Destination volume contains data for backup");
            if (noChildren) continue;
            // Otherwise the top-level children are compared with the share's name: an included
            // child "docs" refuses the target when share "docs" lies on that volume.
            for (DataSet::Iterator child = children.begin(); !child.atEnd(); ++child)
                if (DataSet::memberOrNull(*child, "name").value("") == share &&
                    (*child).getBoolValueIfExist("isIncluded", false))
                    throw Exception("Destination volume contains data for backup");
        }
    }
}

// Puts encryption on top of output, with a new random key for each call. It owns output from the
// first line, so output is freed if a step throws before the new stream takes it over. The caller
// owns the result.
OutputStream* SeedingTask::createEncryptedOutputStream(OutputStream* output, EncryptHandlerFactory* factory,
                                                       DataSet& companion) {
    std::unique_ptr<OutputStream> owned(output);
    AesKey key;
    if (RAND_bytes(key.bytes, AesKey::kLength) != 1) throw Exception("Failed to create rand key");
    // Clears this copy of the key on return and on a throw; being declared after key, it is
    // destroyed while key still exists.
    struct Wipe {
        AesKey& key;
        ~Wipe() { OPENSSL_cleanse(key.bytes, AesKey::kLength); }
    } wipe{key};
    const std::string iv = randomIvText();
    // Done before the encrypting stream is made, so a missing portal key ends the run before any
    // content is written.
    const std::string wrapped = wrapKey(mSyncModule->getPortalPublicKeyDer(), key);
    auto encrypted = std::make_unique<EncryptedOutputStream>(factory, true);
    encrypted->initializeStream(owned.get(), &key, iv.data(), reinterpret_cast<const char*>(key.bytes));
    // The encrypting stream holds the output from here on; keeping it in owned as well would free
    // it twice.
    owned.release();
    // The companion gets the key in its wrapped form only. An archive without encryption has no
    // such attribute.
    companion.setAttribute("key", DataSet(wrapped.c_str()));
    return encrypted.release();
}

std::unique_ptr<InputStream> SeedingTask::openContent(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path has become a symbolic link
    // since it was listed; links in the folders above are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (!file) {
        // A failed fdopen does not close the descriptor.
        if (fd >= 0) ::close(fd);
        throw Exception("Failed to open file " + path);
    }
    return std::make_unique<FileInputStream>(file);
}

// Runs the seeding and turns a failure into a finished, recorded one before passing it on.
// snapshotName and touchedTarget are filled by run as it goes, so the handlers know how far it
// came.
void SeedingTask::startSeeding(CloudTransaction* transaction, EncryptHandlerFactory* factory) {
    std::string snapshotName;
    bool touchedTarget = false;
    std::string target;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        target = mTargetPath;
    }
    try {
        run(transaction, factory, snapshotName, touchedTarget);
    } catch (const Exception& e) {
        // By now run's locals are gone, so the archive stream is destroyed and the snapshot
        // released. If run failed before it reached the target's files, an earlier archive there
        // is kept.
        if (touchedTarget) removeSeedingFiles(target);
        DlogFunc(DLOG_ERROR, "Failed seeding. err %s\n", e.getFullText().c_str());
        finishSeeding(TASK_STATUS_FAILED, e.getMessage(), snapshotName);
        throw;
    } catch (...) {
        // Takes whatever is not an Exception, such as std::bad_alloc.
        if (touchedTarget) removeSeedingFiles(target);
        DlogFunc(DLOG_ERROR, "Failed seeding - general exception\n");
        finishSeeding(TASK_STATUS_FAILED, "general exception", snapshotName);
        throw;
    }
}

void SeedingTask::run(CloudTransaction* transaction, EncryptHandlerFactory* factory, std::string& snapshotName,
                      bool& touchedTarget) {
    std::string target;
    bool encrypt = true;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        target = mTargetPath;
        encrypt = mEncrypt;
    }
    mProgCallback = std::make_unique<SeedingTaskProgCallback>(mDB, &mData);
    // Comes before the registration, so that the registry's first query does not see the last
    // run's figures.
    mData.initialize();
    mData.taskId = BgTaskMgr::instance()->startBgTask(kTaskName, this, TASK_STATUS_RUNNING, 0);
    DlogFunc(DLOG_DEBUG, "StartSeeding... task id = %d\n", mData.taskId.load());
    mStartTime = static_cast<long>(rs_calendar_time());
    mData.runningStatus = TASK_STATUS_RUNNING;
    publishTaskId(mDB, mData.taskId);

    // Nothing is written before the target is known to be a folder of its
    // own that the backup does not take in full.
    checkPath();

    mProgCallback->updateTotal("Creating snapshot", 0, 0, RUN_PHASE_CREATING_SNAPSHOT);
    // Cloned because the snapshot may adjust the trees; the transaction receives them only once
    // the snapshot has succeeded.
    DataSet include = transaction->getSelection();
    DataSet exclude = transaction->getBackupRules();
    include = include == DataSet::NullDataSet ? include : include.clone();
    exclude = exclude == DataSet::NullDataSet ? exclude : exclude.clone();
    DataSet applications = mSyncModule->getApplicationSelection();
    DataSet externalDB = mSyncModule->getExternalDBBackup();
    FilterRulesVec rules;
    if (mSyncModule->createSnapshot(include, exclude, applications, externalDB, mProgCallback.get(), rules) != 0)
        throw Exception("Failed to create snapshot");
    // Shared with the guard below: while true, leaving run by any way deletes the snapshot.
    bool snapshotHeld = true;
    struct ReleaseSnapshot {
        SyncModule* module;
        bool& held;
        ~ReleaseSnapshot() {
            // A cancelled or failed run gives the snapshot back too.
            if (held) module->deleteSnapshot(true);
        }
    } release{mSyncModule, snapshotHeld};
    // The walk reads shares, selection and rules from the transaction, so all of them must be in
    // place before it starts.
    mSyncModule->setSeedingShareMaps(*transaction);
    transaction->setBackupTrees(include, exclude);

    mProgCallback->updateTotal("Seeding In Progress", 0, 0, RUN_PHASE_SEEDING);
    snapshotName = transaction->getJob();

    // From here on a failure clears the target, so it is set before the first file there is
    // removed.
    touchedTarget = true;
    // Parts of an earlier run would mix with the new ones: if five were left and this run wrote
    // three, the last two would belong to another archive.
    removeSeedingFiles(target);

    DataSet services = mDB->get("/config/services", nullptr, false, false);
    if (services == DataSet::NullDataSet) throw Exception("Device not connected to portal");
    DataSet companion(DataSet::OBJ);
    // Name and server are joined with a dot: "nas1" and "srv" give "nas1.srv". A missing one
    // leaves its side empty.
    companion.setAttribute("deviceName",
                           DataSet((DataSet::memberOrNull(services, "deviceName").value("") + std::string(".") +
                                    DataSet::memberOrNull(services, "serverName").value(""))
                                       .c_str()));

    // Text that is no number gives 0, and 0 falls back to 1073741824 bytes, 1 GiB, for each part.
    const unsigned limit =
        static_cast<unsigned>(std::strtoul(Paths::get(PathId::SeedingPartLimit).c_str(), nullptr, 10));
    // The streams are stacked: tar writes into the encryption, which writes into the parts. The
    // size limit therefore applies to encrypted bytes, and a part on its own need not start at a
    // file's beginning.
    OutputStream* parts = new LimitSizeFileOutputStream(target, kArchiveName, limit ? limit : 1073741824u);
    if (encrypt) parts = createEncryptedOutputStream(parts, factory, companion);
    auto tar = std::make_unique<TarOutputStream>(parts, false, false);

    NetworkSharesHandler* sharesHandler = mSyncModule->getNetworkSharesHandler();
    long long totalSize = 0;
    int failed = 0;
    std::vector<char> buffer(kCopyBuffer);
    // A stop seen after a write: the archive and the companion go, nothing else.
    auto cancelled = [&]() {
        // Only a cancel ends the walk here; other states are not looked at.
        if (mData.syncStatus != RS_SYNC_CANCELLED) return false;
        // The stream goes first, so that nothing it writes while closing appears after the
        // removal. tar is null afterwards, so the caller has to return when this gives true.
        tar.reset();
        removeSeedingFiles(target);
        finishSeeding(TASK_STATUS_FAILED, "Canceled by user", snapshotName);
        return true;
    };
    for (const auto& share : transaction->shares()) {
        DlogFunc(DLOG_DEBUG, "Read files in share '%s'\n", share.first.c_str());
        LocalFS* fs = share.second->mShareFS.get();
        // A share without a file system adds nothing to the archive.
        if (!fs) continue;
        File top("", fs);
        FilterFilesIterator walk(&top, share.first, transaction->getSelection(), transaction->getBackupRules(),
                                 mProgCallback.get(), transaction, sharesHandler);
        while (File* entry = walk.next()) {
            const std::string rel = replaceBackslashes(entry->getRelFileName());
            // An empty relative name is the share's top folder: in share "docs" it gives "docs",
            // and "a\b.txt" gives "docs/a/b.txt".
            std::string entryName = rel.empty() ? share.first : share.first + "/" + rel;
            std::string realPath = replaceBackslashes(entry->getFullFileName());
            // Kept from before the read, to be compared with the file's state afterwards.
            const FSUtils::FileInfo listed = entry->getInfo();
            DlogFunc(DLOG_DEBUG, "Add file %s to tar file realPath %s\n", entryName.c_str(), realPath.c_str());
            const tDateTime fileStart(rs_calendar_time());
            // An entry the tar stream turns down is passed over and counts neither as seeded nor
            // as failed.
            if (!tar->writeNewFile(entryName, realPath)) continue;
            if (cancelled()) return;
            // A folder is an entry without content; it is not counted in the files or the sizes.
            if (listed.type == FSUtils::DIR_TYPE) {
                tar->finishFile();
                continue;
            }
            // Adds the listed size even if the file fails later, while mData.bytes adds what was
            // written: a file of 100000 bytes that fails after one full read adds 100000 here and
            // 65536 there.
            totalSize += static_cast<long long>(listed.size);
            // Failures of the file itself skip it; failures of the archive
            // end the run.
            std::string fileError;
            try {
                // Entries that are neither folder nor regular file keep their tar header but get
                // no content.
                if (listed.type == FSUtils::FILE_TYPE) {
                    std::unique_ptr<InputStream> content = openContent(realPath);
                    while (true) {
                        // Reading in blocks bounds memory and the wait for a stop: 150000 bytes
                        // take blocks of 65536, 65536 and 18928, with a check after each.
                        const int got = content->read(buffer.data(), kCopyBuffer);
                        if (got <= 0) break;
                        try {
                            tar->write(buffer.data(), got);
                        } catch (const Exception& e) {
                            // A type of its own keeps a failed write to the archive apart from a
                            // failed read of the file, which only skips that file.
                            throw ArchiveFailure(e.getMessage());
                        }
                        mData.bytes += got;
                        if (cancelled()) return;
                    }
                }
                // Counts files read to their end, including one found changed just below. Of ten
                // files, one changed gives 10 files and 1 failed; one that could not be opened
                // gives 9 and 1.
                ++mData.files;
                FSUtils::FileInfo now;
                // A file that is gone, or has another time or size than listed, may hold a mix of
                // old and new content and is reported as failed.
                if (!FSUtils::getFileInfo(realPath.c_str(), now, false, false) || now.writeTime != listed.writeTime ||
                    now.size != listed.size)
                    fileError = "File changed during read";
            } catch (const ArchiveFailure& e) {
                // A throw inside a handler is not caught by the next handler of the same try, so
                // this leaves the walk and reaches startSeeding.
                throw Exception(e.getMessage());
            } catch (const Exception& e) {
                fileError = e.getMessage();
            }
            if (fileError.empty()) {
                FileSyncStatistics statistics;
                statistics.incrementTotalChunksSize(0);
                statistics.incrementTotalReqChunksSize(0);
                // The whole file counts as both total and requested, since seeding copies it in
                // full.
                statistics.setTotalChunksSize(static_cast<long long>(listed.size));
                statistics.setTotalReqChunksSize(static_cast<long long>(listed.size));
                mProgCallback->fileEnded(snapshotName, entry->getName(), entryName, fileStart, RS_SYNC_OK, "",
                                         statistics, true);
            } else {
                DlogFunc(DLOG_WARNING, "Failed to seed file %s. Continue to next file. %s\n", entryName.c_str(),
                         fileError.c_str());
                mProgCallback->fileEnded(snapshotName, entry->getName(), entryName, fileStart, RS_SYNC_FAILED,
                                         fileError, FileSyncStatistics::dummyFileSyncStatistics, false);
                ++failed;
            }
            // The entry's header is already in the archive, so the entry is finished for a failed
            // file as well.
            tar->finishFile();
            DlogFunc(DLOG_DEBUG, "Finish file %s to tar file\n", entryName.c_str());
        }
    }

    // Only known after the walk, which is why the companion is written last.
    companion.setAttribute("totalSize", DataSet(totalSize));
    const std::string companionPath = target + "/" + kCompanionName;
    FILE* out = FSUtils::openFile(companionPath, "wb", false);
    if (!out) throw Exception("Failed to open output file " + companionPath);
    const std::string xml = DataSet::toXML(companion);
    const bool written = std::fwrite(xml.data(), 1, xml.size(), out) == xml.size();
    // fclose comes first in the test, so the file is closed even after a short write. Buffered
    // data may fail only at that point, so both results count.
    if (std::fclose(out) != 0 || !written) throw Exception("Failed to write output file " + companionPath);
    // Closed explicitly while a failure can still end the run as failed, and before success is
    // reported.
    tar->close();
    tar.reset();
    // Cleared before the call, so that a throw from deleteSnapshot does not make the guard delete
    // a second time.
    snapshotHeld = false;
    mSyncModule->deleteSnapshot(true);

    // Catches a stop that came after the last check in the walk, or during a walk that wrote
    // nothing.
    if (mData.syncStatus == RS_SYNC_CANCELLED) {
        removeSeedingFiles(target);
        finishSeeding(TASK_STATUS_FAILED, "Canceled by user", snapshotName);
        return;
    }
    // The archive and its companion stay in place; the result text says how many files are missing
    // from a full copy.
    if (failed > 0) {
        DlogFunc(DLOG_WARNING, "Failed to seed %d files\n", failed);
        // A run that left files out must not read as complete.
        finishSeeding(TASK_STATUS_WARNINGS,
                      failed == 1 ? std::string("One file was not seeded")
                                  : std::to_string(failed) + " files were not seeded",
                      snapshotName);
        return;
    }
    finishSeeding(TASK_STATUS_COMPLETED, "Completed successfully", snapshotName);
}
