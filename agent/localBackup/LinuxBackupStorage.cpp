/*
 * Runs the application steps around a backup and offers the file system root itself as the
 * storage. prepareForBackup, and clearStorage once a run is under way, set request flags and
 * schedule operator(), which steps the state machine until nothing changes. A normal run goes
 * through GatherData and PreBackup to StorageReady, waits there for clearStorage, then passes
 * PostBackup and End back to Init; failures and early clears turn off through the aborting states.
 * Restore and file listing bypass the machine and are answered at once. generateRsyncStorageRules
 * stands apart and turns rule entries into rsync filter text.
 */
#include "agent/localBackup/LinuxBackupStorage.h"

#include "agent/localBackup/BackupScript.h"
#include "agent/localBackup/NonVSSAppController.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/NetworkSharesHandler.h"
#include "common/StringUtils.h"
#include "db/Schema.h"
#include "fileSync/SyncProgCallback.h"
#include "libagent/ServiceDispatcher.h"

namespace {

// Indexed by the State value in changeState, so the entries must keep the order of the enum.
const char* const state_names[] = {"Init",       "GatherData",        "PreBackup",    "StorageReady",
                                   "PreBackupAborting", "PostBackup", "PostAborting", "End"};

class Locked {
public:
    explicit Locked(ThreadSyncPoint& lock) : mLock(lock) { mLock.lock(); }
    ~Locked() { mLock.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    ThreadSyncPoint& mLock;
};

// Builds the four-key form that generateRsyncStorageRules reads back.
DataSet ruleEntry(bool include, const std::string& path, const std::string& files, bool recursive) {
    DataSet entry(DataSet::OBJ);
    entry.setAttribute("include", DataSet(include));
    entry.setAttribute("path", DataSet(path.c_str()));
    entry.setAttribute("files", DataSet(files.c_str()));
    entry.setAttribute("recursive", DataSet(recursive));
    return entry;
}

}  // namespace

std::unique_ptr<BackupStorageIface> createStorageIface(DB* db, NetworkSharesHandler* networkShares,
                                                       const std::string& path) {
    return std::make_unique<LinuxBackupStorage>(db, networkShares, path);
}

LinuxBackupStorage::LinuxBackupStorage(DB* db, NetworkSharesHandler* networkShares, const std::string& path)
    : mDB(db), mPath(path), mNetworkShares(networkShares) {
    mApps.push_back(std::make_unique<BackupScript>(db, path, path, ""));
}

LinuxBackupStorage::~LinuxBackupStorage() {
    // The dispatcher holds this object by address for the deferred step and for the idle handler;
    // either one left behind would call a destroyed object.
    ServiceDispatcher::instance()->cancelDeferred(this);
    unregisterIdle();
}

std::unique_ptr<BackupStorageIface> LinuxBackupStorage::clone() const {
    return std::make_unique<LinuxBackupStorage>(mDB, mNetworkShares, mPath);
}

LinuxBackupStorage::State LinuxBackupStorage::state() {
    Locked locked(mLock);
    return mState;
}

void LinuxBackupStorage::prepareForBackup(const std::vector<Volume>& volumes, DataSet, DataSet, Callback* callback) {
    {
        Locked locked(mLock);
        ZV_ASSERT(mState == State_Init);
        if (mNetworkShares) mNetworkShares->prepareDeviceIdCache();
        // Without volumes the run counts as terminated from the start: PreBackup leads to
        // PreBackupAborting, and End answers storageAborted with an empty text and preBackupFailed
        // false.
        if (volumes.empty()) {
            mTerminated = true;
            mClearRequested = true;
        }
        mCallback = callback;
        mBackupRequested = true;
    }
    ServiceDispatcher::instance()->execLater(this);
}

void LinuxBackupStorage::listAppFiles(DataSet, DataSet, Callback* callback) {
    {
        Locked locked(mLock);
        mCallback = callback;
    }
    // The answer comes before this method returns, so the caller must be ready for it. The stored
    // callback is the one clearListAppFiles answers later.
    callback->storageReady("/", {}, false);
}

void LinuxBackupStorage::prepareForRestore(DataSet, Callback* callback, const std::string&, bool) {
    {
        Locked locked(mLock);
        mCallback = callback;
    }
    callback->storageReady("/", {}, false);
}

void LinuxBackupStorage::clearStorage(bool) {
    Callback* answer = nullptr;
    {
        Locked locked(mLock);
        // The callback is dropped with the final answer, so a clear needs a prepare before it and
        // cannot follow storageAborted or an earlier storageClear.
        ZV_ASSERT(mCallback);
        if (mState != State_Init) {
            // Only a request: StorageReady acts on it at the next step, while PreBackup first
            // waits until its applications are done and then goes to PreBackupAborting.
            mClearRequested = true;
        } else {
            answer = mCallback;
            mCallback = nullptr;
        }
    }
    if (answer)
        answer->storageClear(false, "");
    else
        ServiceDispatcher::instance()->execLater(this);
}

void LinuxBackupStorage::clearListAppFiles(bool) {
    Callback* answer = nullptr;
    {
        Locked locked(mLock);
        ZV_ASSERT(mCallback);
        answer = mCallback;
        mCallback = nullptr;
    }
    if (answer) answer->storageClear(false, "");
}

void LinuxBackupStorage::getAdditionalFiles(DataSet& out) { out = DataSet(DataSet::LIST); }

void LinuxBackupStorage::getStorageExcludeFiles(DataSet& out) {
    out = DataSet(DataSet::LIST);
    if (!mNetworkShares || !mNetworkShares->excludeNetworkShares()) return;
    std::vector<std::string> mounts;
    mNetworkShares->getNetworkSharesPaths(mounts);
    for (const std::string& mount : mounts) {
        // Splits at the last slash: "/mnt/nas/share" gives path "/mnt/nas/" and files "share". A
        // mount without a slash is left out.
        size_t slash = mount.rfind('/');
        if (slash == std::string::npos) continue;
        out.add(ruleEntry(false, mount.substr(0, slash + 1), mount.substr(slash + 1), true));
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "Folder %s would not be included in the backup (Network mounted share).",
                     mount.c_str());
    }
}

void LinuxBackupStorage::getStatus(std::string& text, int& percentage, DataSet& result, int) {
    E_BgTaskInternalStatus ordinal = RUN_PHASE_NONE;
    {
        Locked locked(mLock);
        switch (mState) {
        case State_PreBackup:
        case State_PostBackup:
        case State_PreBackupAborting:
        case State_PostAborting:
            text = mAppText;
            percentage = mAppPercent;
            ordinal = mState == State_PreBackup    ? RUN_PHASE_PRE_SCRIPT
                      : mState == State_PostBackup ? RUN_PHASE_POST_SCRIPT
                                                   : RUN_PHASE_STOPPING;
            break;
        default:
            // mBackupRequested stays set from prepareForBackup until End, so GatherData and
            // StorageReady also report preparing at 0 percent. During a restore it is false and
            // the fallback text is given.
            if (mBackupRequested) {
                text = "Preparing storage for backup";
                percentage = 0;
                ordinal = RUN_PHASE_PREPARING;
            } else {
                text = StringUtils::formatString(0, "Linux Storage State %d (why did you call me?)", mState);
                percentage = 100;
                ordinal = RUN_PHASE_NONE;
            }
        }
    }
    result = DataSet(DataSet::OBJ, "ReplicationTaskResult");
    result.setAttribute("internalStatus", DataSet(enumString("BgTaskInternalStatus", ordinal).c_str()));
    for (const char* counter : {"transferredFiles", "totalFiles", "transferredSize", "totalSize"})
        result.setAttribute(counter, DataSet(0LL));
}

void LinuxBackupStorage::operator()() {
    // A call made while a step is running, for example out of a callback, returns at once; the
    // outer loop still sees the flags it set, because changeState has asked for another step.
    if (mInStateMachine) return;
    mInStateMachine = true;
    do {
        mStepAgain = false;
        stepStateMachine();
    } while (mStepAgain);
    mInStateMachine = false;
}

void LinuxBackupStorage::stepStateMachine() {
    State next;
    {
        // The next state is chosen under the lock, but changeState runs after its release, since
        // it and the Enter methods take the lock themselves.
        Locked locked(mLock);
        next = mState;
        switch (mState) {
        case State_Init:
            if (mBackupRequested) next = State_GatherData;
            break;
        case State_GatherData:
            next = State_PreBackup;
            break;
        case State_PreBackup:
            // A failure alone does not leave this state; done must be set as well. With a clear
            // requested meanwhile, StorageReady is skipped and storageReady is not called.
            if (mAppsDone) next = mClearRequested || mTerminated ? State_PreBackupAborting : State_StorageReady;
            break;
        case State_StorageReady:
            if (mClearRequested) next = State_PostBackup;
            break;
        case State_PreBackupAborting:
            if (mAppsDone) next = State_PostBackup;
            break;
        case State_PostBackup:
            // Tested before done, so a failure reported together with done still passes through
            // PostAborting.
            if (mAppsFailed)
                next = State_PostAborting;
            else if (mAppsDone)
                next = State_End;
            break;
        case State_PostAborting:
            if (mAppsDone) next = State_End;
            break;
        case State_End:
            next = State_Init;
            break;
        }
    }
    if (next != mState) changeState(next);
}

void LinuxBackupStorage::changeState(State next) {
    if (gDLevel & DBG_STORAGE)
        DlogFunc(DLOG_DEBUG, "LinuxBackupStorage changing state %s->%s", state_names[mState], state_names[next]);
    {
        Locked locked(mLock);
        mState = next;
    }
    // Set before the Enter method runs: if the applications are done at its first check, the loop
    // moves on without waiting for another event.
    mStepAgain = true;
    // Each state starts without the idle poll; the four states that wait on the applications
    // register it again in their Enter methods.
    unregisterIdle();
    switch (next) {
    case State_GatherData:
        State_GatherData_Enter();
        break;
    case State_PreBackup:
        State_PreBackup_Enter();
        break;
    case State_StorageReady:
        State_StorageReady_Enter();
        break;
    case State_PreBackupAborting:
        State_PreBackupAborting_Enter();
        break;
    case State_PostBackup:
        State_PostBackup_Enter();
        break;
    case State_PostAborting:
        State_PostAborting_Enter();
        break;
    case State_End:
        State_End_Enter();
        break;
    case State_Init:
        break;
    }
}

void LinuxBackupStorage::registerIdle() {
    if (mIdleRegistered) return;
    setInterval(1);
    ResetTimer();
    ServiceDispatcher::instance()->registerIdleHandler(this);
    mIdleRegistered = true;
}

void LinuxBackupStorage::unregisterIdle() {
    if (!mIdleRegistered) return;
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
    mIdleRegistered = false;
}

void LinuxBackupStorage::State_GatherData_Enter() {
    ZV_ASSERT(!mCurNonVSSAppCtl);
    std::vector<NonVSSApp*> apps;
    // Bare pointers: mApps keeps the ownership and must hold the applications for as long as the
    // controller is used.
    for (const auto& app : mApps) apps.push_back(app.get());
    mCurNonVSSAppCtl = std::make_unique<NonVSSAppController>([this] { appsChanged(); });
    mCurNonVSSAppCtl->start(NonVSSAppController::Backup, apps, DataSet::NullDataSet, {}, "");
}

void LinuxBackupStorage::State_PreBackup_Enter() {
    {
        Locked locked(mLock);
        mAppsDone = false;
        mAppsFailed = false;
    }
    registerIdle();
    mCurNonVSSAppCtl->preSnapshot();
    checkAppsReady(true, true);
}

void LinuxBackupStorage::State_StorageReady_Enter() {
    Callback* callback;
    {
        Locked locked(mLock);
        callback = mCallback;
    }
    if (callback) callback->storageReady("/", {}, false);
}

void LinuxBackupStorage::State_PreBackupAborting_Enter() {
    {
        Locked locked(mLock);
        mAppsDone = false;
    }
    registerIdle();
    mCurNonVSSAppCtl->abort();
    checkAppsDone();
}

void LinuxBackupStorage::State_PostBackup_Enter() {
    {
        Locked locked(mLock);
        // mAppsDone is still true from the phase before; left so, the next step would go to End
        // before the post-backup steps had finished.
        mAppsDone = false;
        mAppsFailed = false;
    }
    registerIdle();
    // Also reached after PreBackupAborting, so the post-backup steps run whether or not
    // storageReady was given.
    mCurNonVSSAppCtl->postBackup();
    checkAppsReady(true, false);
}

void LinuxBackupStorage::State_PostAborting_Enter() {
    {
        Locked locked(mLock);
        mAppsDone = false;
    }
    registerIdle();
    // Starts nothing new on the controller and only waits until it reports done after the
    // post-backup failure.
    checkAppsDone();
}

void LinuxBackupStorage::State_End_Enter() {
    Callback* callback;
    std::string errorText;
    bool failedInPreBackup;
    bool plainRelease;
    {
        Locked locked(mLock);
        callback = mCallback;
        errorText = mErrorText;
        failedInPreBackup = mFailedInPreBackup;
        // storageClear is the answer only to a requested clear without a failure. A clear
        // requested after a failure has both flags set and ends in storageAborted.
        plainRelease = mClearRequested && !mTerminated;
        mCallback = nullptr;
        mAppsDone = false;
        mAppsFailed = false;
        mAppPercent = 0;
        mFailedInPreBackup = false;
        mTerminated = false;
        mBackupRequested = false;
        mClearRequested = false;
        mErrorText.clear();
    }
    mCurNonVSSAppCtl.reset();
    // mState is still End during the callback and becomes Init on the next step, so
    // prepareForBackup, which asserts Init, must not be called from inside it.
    if (!callback) return;
    if (plainRelease)
        callback->storageClear(false, "");
    else
        callback->storageAborted(errorText, failedInPreBackup, false);
}

// Called on the main loop; the controller's answers are copied under the lock
// so getStatus from other threads reads whole values.
void LinuxBackupStorage::checkAppsReady(bool watch, bool preBackup) {
    bool done = false, failed = false;
    int percent = 0;
    std::string text;
    mCurNonVSSAppCtl->checkStatus(watch, preBackup, done, failed, percent, text);
    Locked locked(mLock);
    mAppPercent = percent;
    mAppText = text;
    if (done) mAppsDone = true;
    if (!failed || !watch) return;
    mAppsFailed = true;
    if (gDLevel & DBG_STORAGE)
        DlogFunc(DLOG_DEBUG, "LinuxBackupStorage terminated from %s %d:%s", __FILE__, __LINE__, mAppText.c_str());
    // The first failure wins: if PreBackup fails with text A and PostBackup then with text B,
    // storageAborted gets A and preBackupFailed true.
    if (mTerminated) return;
    if (mState == State_PreBackup) mFailedInPreBackup = true;
    mTerminated = true;
    mErrorText = mAppText;
}

void LinuxBackupStorage::checkAppsDone() {
    bool done = false, failed = false;
    int percent = 0;
    std::string text;
    // The failed answer is not used here: while aborting, a further failure changes neither the
    // stored error nor the path.
    mCurNonVSSAppCtl->checkStatus(false, false, done, failed, percent, text);
    Locked locked(mLock);
    mAppPercent = percent;
    mAppText = text;
    if (done) mAppsDone = true;
}

// Whether the state waits on the application steps; if so, their status is taken.
bool LinuxBackupStorage::checkApps() {
    switch (state()) {
    case State_PreBackup:
        checkAppsReady(true, true);
        return true;
    case State_PostBackup:
        checkAppsReady(true, false);
        return true;
    case State_PreBackupAborting:
    case State_PostAborting:
        checkAppsDone();
        return true;
    default:
        return false;
    }
}

void LinuxBackupStorage::appsChanged() {
    // Changes told outside the four waiting states are ignored. A step run directly from here
    // could reach End and destroy the controller while it is still calling.
    if (checkApps()) ServiceDispatcher::instance()->execLater(this);
}

void LinuxBackupStorage::IdleHandler() {
    if (!checkApps()) DlogFunc(DLOG_ERROR, "LinuxBackupStorage::IdleHandler: Called in state %d", state());
    ServiceDispatcher::instance()->execLater(this);
}

void generateRsyncStorageRules(DataSet entries, std::string& out) {
    // The result is assigned only after the loop, so a null list or a throw leaves it empty,
    // without partial rules.
    out.clear();
    if (entries == DataSet::NullDataSet) return;
    std::string excludes, includes;
    try {
        for (auto it = entries.begin(); !it.atEnd(); ++it) {
            DataSet entry = *it;
            bool include = entry.get("include").boolValue();
            std::string path = entry.get("path").value("");
            std::string files = entry.get("files").value("");
            bool recursive = entry.get("recursive").boolValue();
            // One trailing slash is dropped because the rules below add their own. The root "/"
            // becomes empty, which an include entry then skips as invalid.
            if (!path.empty() && path.back() == '/') path.pop_back();
            if (include) {
                if (path.empty() || path[0] != '/') {
                    DlogFunc(DLOG_DEBUG, "Skipping invalid rule path %s", path.c_str());
                    continue;
                }
                // rsync does not enter a folder its filter leaves out, so parents get rules too:
                // "/home/u/docs" gives "+ /home/" and "+ /home/u/" before its own "+
                // /home/u/docs/".
                for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
                    includes += "+ " + path.substr(0, slash) + "/\n";
                includes += "+ " + path + "/\n";
                includes += "+tz " + path + "/" + files + "\n";
                if (recursive) includes += "+tz " + path + "/**/" + files + "\n";
            } else if (recursive) {
                if (files == "*")
                    excludes += "- " + path + "/***\n";
                else
                    excludes += "- " + path + "/" + files + "\n- " + path + "/**/" + files + "\n";
            } else {
                excludes += "- " + path + "/" + files + "\n";
            }
        }
    } catch (const Exception& e) {
        throw Exception("Failed generating rsync rules", e);
    }
    out = excludes + includes;
}
