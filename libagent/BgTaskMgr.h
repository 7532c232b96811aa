#pragma once
// The one registry of the daemon's background tasks. A module starts a task
// with a name and its progress source (BgTasker), gets an id, and later ends
// it with a status, a message and a result; waiters registered for the id
// are told. The registry answers "/proc/bgtasks" with a data set per task,
// asking running taskers for fresh progress at the moment of the read, and
// every 3 hours on the main loop drops ended tasks older than a day that are
// not kept.
//
// The process registry publishes itself on the database's "/proc/bgtasks".
//
// Threads: tasks may be started and ended on any thread; reads and the
// clean-up run on the main thread. One recursive lock guards both lists;
// taskers and listeners are called with it held, so they may call back into
// the registry on their own thread but must not wait for another thread
// that needs it.
#include "db/DataSet.h"
#include "db/ProcHandler.h"
#include "libagent/BgTask.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/ProcLink.h"
#include "libagent/TaskEnums.h"

#include <list>
#include <memory>
#include <mutex>
#include <string>

class BgTasker;
class BgTaskEndedListner;
class DBInterface;

class BgTaskMgr : public ProcHandler, public IdleServiceHandler {
public:
    static const unsigned CLEANUP_INTERVAL = 10800;
    static const long ENDED_TASK_LIFETIME = 86400;

    // The process registry, created on first use (with the database, when
    // that does not exist yet) and kept until resetInstance().
    static BgTaskMgr* instance();
    // The process registry when instance() has made it, else null; for
    // callers that have nothing to do without one.
    static BgTaskMgr* instanceIfCreated();
    // Ends the process registry, so that the next instance() makes one on
    // the database of that time; for tests, whose databases end with them.
    // Main thread, with no task running and no scheduler borrowing it
    // (TaskScheduler::resetInstance ends the two together).
    static void resetInstance();

    // A registry of its own, on the main loop's idle queue, published on
    // db's "/proc/bgtasks" when db is given; the process uses instance(),
    // tests may build separate ones.
    explicit BgTaskMgr(DBInterface* db = nullptr);
    ~BgTaskMgr() override;

    int startBgTask(const std::string& name, BgTasker* tasker, E_TaskRunningStatus status,
                    unsigned properties);
    void endBgTask(int id, E_TaskRunningStatus status, std::string message, DataSet result,
                   bool keep);
    void endBgTask(int id, bool keep);
    int createEndedTask(DataSet data);
    bool isRunning(int id);
    void unkeepBgTask(int id);
    DataSet GetTaskDataSet(int id);
    // A list of the tasks sharing a bit with mask, and when runningOnly
    // also having status TASK_STATUS_RUNNING.
    DataSet getTasksByProp(bool runningOnly, unsigned mask);

    void registerBgTaskEndedListner(int id, BgTaskEndedListner* listener);
    void unregisterBgTaskEndedListner(BgTaskEndedListner* listener);
    void callBgTaskEndedListner(int id, int status);

    // The answer for "/proc/bgtasks" and the paths below it.
    DataSet supply(const std::string& path) override;

    // Clean-up of old ended tasks.
    void IdleHandler() override;

    // Ends the running tasks whose progress source is being destroyed.
    void taskerGone(BgTasker* tasker);

    // The decimal entry number that starts a path below a /proc list.
    static bool parseProcId(const std::string& piece, int& id);

private:
    int nextId();
    BgTask* find(int id);

    std::recursive_mutex mLock;
    int mLastId = 0;
    std::list<std::unique_ptr<BgTask>> mTasks;  // newest last
    std::list<BgTaskEndedListner*> mListeners;  // in registration order
    ProcLink mProc;  // last, so it is cut before the lists go
};
