/*
 * Keeps the tasks and the listeners waiting for them in two lists behind one recursive lock.
 * startBgTask and createEndedTask append a task and return its id; endBgTask closes a task and
 * tells the listeners of that id; IdleHandler later removes it unless it is kept. GetTaskDataSet
 * and supply refresh a task from its tasker before rendering it, while getTasksByProp renders what
 * is stored. An id that names no task is ignored or answered with NullDataSet or false.
 */
#include "libagent/BgTaskMgr.h"

#include "common/ResettableInstance.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "libagent/BgTaskEndedListner.h"
#include "libagent/ServiceDispatcher.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {
const char* const kProcPath = "/proc/bgtasks";
// Tasks start on any thread.
ResettableInstance<BgTaskMgr> gInstance;
}  // namespace

BgTaskMgr* BgTaskMgr::instance() {
    return gInstance.get([] { return new BgTaskMgr(DB::instance()); });
}

void BgTaskMgr::resetInstance() { gInstance.reset(); }

BgTaskMgr* BgTaskMgr::instanceIfCreated() { return gInstance.ifCreated(); }

BgTaskMgr::BgTaskMgr(DBInterface* db) {
    // Without a database the registry works the same, but is not published under kProcPath.
    if (db) mProc.publish(db, kProcPath, this);
    setInterval(CLEANUP_INTERVAL);
    ServiceDispatcher::instance()->registerIdleHandler(this);
}

// The dispatcher must not keep a destroyed registry in its idle queue, or it would call
// IdleHandler on it.
BgTaskMgr::~BgTaskMgr() { ServiceDispatcher::instance()->unregisterIdleHandler(this); }

// Called with mLock held, so that two threads cannot draw the same id. The first id is 1.
int BgTaskMgr::nextId() {
    // 0 is never an id: after the wrap to -1 comes 1.
    mLastId = mLastId == -1 ? 1 : mLastId + 1;
    return mLastId;
}

// The pointer is good only while the caller holds mLock; after that IdleHandler may remove the
// task.
BgTask* BgTaskMgr::find(int id) {
    for (auto& task : mTasks)
        if (task->mId == id) return task.get();
    return nullptr;
}

int BgTaskMgr::startBgTask(const std::string& name, BgTasker* tasker, E_TaskRunningStatus status,
                           unsigned properties) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    int id = nextId();
    mTasks.push_back(std::make_unique<BgTask>(id, name, tasker, status, properties));
    return id;
}

void BgTaskMgr::endBgTask(int id, E_TaskRunningStatus status, std::string message, DataSet result,
                          bool keep) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    BgTask* task = find(id);
    if (!task) return;
    // The task is closed before the listeners are told, so a listener that reads it back sees the
    // final status and result.
    task->end(std::move(message), status, result, keep);
    callBgTaskEndedListner(id, status);
}

// Ends the task with the status, description and result it already holds, such as those last
// filled in by queryBgTask. The tasker is not asked once more.
void BgTaskMgr::endBgTask(int id, bool keep) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    BgTask* task = find(id);
    if (!task) return;
    task->mRunning = false;
    task->mTasker = nullptr;
    task->mKeep = keep;
    task->mEndTime = tDateTime(rs_calendar_time());
    callBgTaskEndedListner(id, task->mStatus);
}

int BgTaskMgr::createEndedTask(DataSet data) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    int id = nextId();
    mTasks.push_back(std::make_unique<BgTask>(id, data));
    return id;
}

bool BgTaskMgr::isRunning(int id) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    BgTask* task = find(id);
    // An id that has been cleaned away counts as not running, just like an ended task.
    return task && task->mRunning;
}

void BgTaskMgr::unkeepBgTask(int id) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    if (BgTask* task = find(id)) task->mKeep = false;
}

DataSet BgTaskMgr::GetTaskDataSet(int id) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    BgTask* task = find(id);
    if (!task) return DataSet::NullDataSet;
    task->refresh();
    return task->dataSet();
}

DataSet BgTaskMgr::getTasksByProp(bool runningOnly, unsigned mask) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    DataSet list(DataSet::LIST);
    for (auto& task : mTasks) {
        // One common bit is enough: properties 5 match mask 4, but not mask 2. A task with
        // properties 0 is not listed under any mask.
        if (!(task->mProperties & mask)) continue;
        // This tests the stored status, not mRunning, so a task started as waiting is left out
        // although isRunning reports it as running.
        if (runningOnly && task->mStatus != TASK_STATUS_RUNNING) continue;
        list.add(task->dataSet());
    }
    return list;
}

// Only an end that happens after this call is told; registering for a task that has already ended
// triggers nothing.
void BgTaskMgr::registerBgTaskEndedListner(int id, BgTaskEndedListner* listener) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    // A listener remembers a single registry, so it has to leave the old one first. Otherwise its
    // destructor would not withdraw it there and a dangling pointer would stay in that list.
    if (listener->mRegistry && listener->mRegistry != this)
        listener->mRegistry->unregisterBgTaskEndedListner(listener);
    listener->mId = id;
    listener->mRegistry = this;
    mListeners.push_back(listener);
}

void BgTaskMgr::unregisterBgTaskEndedListner(BgTaskEndedListner* listener) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    // remove drops every matching entry, so a listener registered twice here is gone after one
    // call.
    mListeners.remove(listener);
    if (listener->mRegistry == this) listener->mRegistry = nullptr;
}

void BgTaskMgr::callBgTaskEndedListner(int id, int status) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    // A listener may unregister (or destroy) itself or another one while
    // being told, so each is looked up again before its call.
    std::vector<BgTaskEndedListner*> waiting;
    for (BgTaskEndedListner* l : mListeners)
        if (l->mId == id) waiting.push_back(l);
    for (BgTaskEndedListner* l : waiting) {
        auto it = std::find(mListeners.begin(), mListeners.end(), l);
        // The search compares pointers only, so a destroyed listener is not dereferenced. The id
        // is tested again because a listener may have registered for another task in the meantime.
        if (it != mListeners.end() && l->mId == id) l->bgTaskEnded(id, status);
    }
}

void BgTaskMgr::taskerGone(BgTasker* tasker) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    // A listener told below may start a new task; appending to a std::list leaves this iteration
    // valid.
    for (auto& task : mTasks) {
        if (!task->mRunning || task->mTasker != tasker) continue;
        task->end("", TASK_STATUS_STOPPED, DataSet::NullDataSet, false);
        callBgTaskEndedListner(task->mId, TASK_STATUS_STOPPED);
    }
}

DataSet BgTaskMgr::supply(const std::string& path) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    if (path == kProcPath) {
        DataSet list(DataSet::LIST);
        for (auto& task : mTasks) {
            task->refresh();
            list.add(task->dataSet());
        }
        return list;
    }
    // For "/proc/bgtasks/12/name" the rest is "/12/name", whose first piece selects task 12. The
    // min keeps substr from throwing when path is shorter than the prefix.
    std::string rest = path.substr(std::min(path.size(), strlen(kProcPath)));
    std::vector<std::string> pieces;
    StringUtils::tokenize(rest, pieces, "/");
    int id = 0;
    if (pieces.empty() || !parseProcId(pieces[0], id)) return DataSet::NullDataSet;
    BgTask* task = find(id);
    if (!task) return DataSet::NullDataSet;
    task->refresh();
    return task->dataSet().getSubPath(rest.c_str(), 1);
}

bool BgTaskMgr::parseProcId(const std::string& piece, int& id) {
    // The largest int has ten digits, so this bound keeps stoll from overflowing. 2147483648 also
    // has ten digits and is refused by the range test below. On failure id is left unchanged.
    if (piece.empty() || piece.size() > 10) return false;
    for (char c : piece)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    long long n = std::stoll(piece);
    if (n > 2147483647LL) return false;
    id = static_cast<int>(n);
    return true;
}

void BgTaskMgr::IdleHandler() {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    time_t now = rs_calendar_time();
    mTasks.remove_if([now](const std::unique_ptr<BgTask>& task) {
        // A task that ended at second 1000000 is dropped by the first pass at or after 1086400. A
        // running task stays, however old it is.
        return !task->mKeep && !task->mRunning &&
               task->mEndTime.seconds() <= now - ENDED_TASK_LIFETIME;
    });
}
