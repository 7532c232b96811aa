#include "libmodules/TaskScheduler.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "libagent/BgTaskMgr.h"
#include "libmodules/Task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace {
const char* const kProcPath = "/proc/schedtasks";
const long kDay = 86400;
const long kWeek = 604800;
const long kNever = ScheduledTask::NEVER;

// now's local calendar day with the given hour and minute, seconds 0 and the
// daylight-saving state left to the calendar.
tm localSlot(const tm& today, int hour, int minute) {
    tm slot = today;
    slot.tm_hour = hour;
    slot.tm_min = minute;
    slot.tm_sec = 0;
    slot.tm_isdst = -1;
    return slot;
}

long toTime(tm& fields) {
    fields.tm_isdst = -1;
    return static_cast<long>(mktime(&fields));
}

void overdue(const char* kind) {
    DlogFunc(DLOG_DEBUG, "Task (with %s schedule) has not run for too long - running now", kind);
}

long randomUpTo(long period) {
    static std::minstd_rand engine{std::random_device{}()};
    std::uniform_int_distribution<long long> draw(0, 2147483647LL);
    return static_cast<long>(draw(engine) * period / 2147483647LL);
}

// The next start of a window that ends its task; see calc_next_run.
void nextWindow(long now, long last, const TaskSchedule& s, const tm& today, long& nextStart,
                long& nextEnd) {
    tm startFields = localSlot(today, s.mWindowStart / 3600, (s.mWindowStart / 60) % 60);
    tm endFields = localSlot(today, s.mWindowEnd / 3600, (s.mWindowEnd / 60) % 60);
    long start = toTime(startFields);
    long end = toTime(endFields);
    int wday = today.tm_wday;
    if (end <= start) {
        // Crosses midnight: the window in question began yesterday.
        start -= kDay;
        wday = (wday + 6) % 7;
    }
    for (int k = 0; k <= 7; ++k) {
        long sk = start + k * kDay;
        long ek = end + k * kDay;
        if (ek <= now || !s.mDays[(wday + k) % 7]) continue;
        nextEnd = ek;
        if (sk > now) {
            nextStart = sk;
        } else if (last == 0 || last < sk) {
            nextStart = now;
        } else {
            // Already run in this window: the next selected day's window.
            int j = k + 1;
            while (j <= 8 && !(start + j * kDay > now && s.mDays[(wday + j) % 7])) ++j;
            if (j > 8) {
                int count = j;
                ZV_ASSERT(count <= 8);
            }
            nextStart = start + j * kDay;
        }
        return;
    }
}
}  // namespace

bool calc_next_daily_run(long last, tm const& slot, long now, bool const* days, long& next) {
    tm fields = slot;
    long t = toTime(fields);
    int wday = slot.tm_wday;
    int k = 0;
    while (k <= 7 && !(t + k * kDay > now && days[(wday + k) % 7])) ++k;
    if (k > 7) return false;
    next = t + k * kDay;
    if (last != 0) {
        int j = 0;
        while (j <= 7 && !(t - j * kDay <= now && days[(wday + 7 - j) % 7])) ++j;
        long previous = t - j * kDay;
        if (last < previous) {
            overdue("daily");
            next = now;
        }
    }
    return true;
}

void TaskScheduler::calc_next_run(long now, long last, TaskSchedule const& s, long& nextStart,
                                  long& nextEnd) {
    nextStart = 0;
    nextEnd = 0;
    if (last > now) last = 0;
    time_t nowT = now;
    tm today{};
    if (!localtime_r(&nowT, &today)) {
        DlogFunc(DLOG_ERROR, "calc_next_run: no local time for %ld", now);
        nextStart = kNever;
        return;
    }
    long previous = 0;
    const char* kind = nullptr;
    switch (s.mMode) {
        case TaskSchedule::NEVER:
            nextStart = kNever;
            break;
        case TaskSchedule::HOURLY: {
            tm f = localSlot(today, today.tm_hour, s.mMinute);
            long a = toTime(f);
            nextStart = a > now ? a : a + 3600;
            previous = a > now ? a - 3600 : a;
            kind = "hourly";
            break;
        }
        case TaskSchedule::DAILY: {
            calc_next_daily_run(last, localSlot(today, s.mHour, s.mMinute), now, s.mDays, nextStart);
            break;
        }
        case TaskSchedule::WEEKLY: {
            tm f = localSlot(today, s.mHour, s.mMinute);
            long c = toTime(f) + ((s.mWeekDay + 7 - today.tm_wday) % 7) * kDay;
            nextStart = c > now ? c : c + kWeek;
            previous = c > now ? c - kWeek : c;
            kind = "weekly";
            break;
        }
        case TaskSchedule::MONTHLY: {
            tm a = localSlot(today, s.mHour, s.mMinute);
            a.tm_mday = s.mMonthDay;
            long at = toTime(a);  // a now holds the normalised fields
            tm other = a;
            if (at > now) {
                if (--other.tm_mon < 0) {
                    other.tm_mon = 11;
                    --other.tm_year;
                }
                nextStart = at;
                previous = toTime(other);
            } else {
                if (++other.tm_mon > 11) {
                    other.tm_mon = 0;
                    ++other.tm_year;
                }
                nextStart = toTime(other);
                previous = at;
            }
            kind = "monthly";
            break;
        }
        case TaskSchedule::INTERVAL: {
            long period = s.mIntervalMinutes * 60L + s.mIntervalHours * 3600L;
            nextStart = last != 0 ? last + period : now + randomUpTo(period);
            break;
        }
        case TaskSchedule::WINDOW:
            if (s.mTermOnEnd) {
                nextWindow(now, last, s, today, nextStart, nextEnd);
            } else {
                tm f = localSlot(today, s.mWindowStart / 3600, (s.mWindowStart / 60) % 60);
                calc_next_daily_run(last, f, now, s.mDays, nextStart);
            }
            break;
        default:
            break;
    }
    if (kind && last != 0 && last < previous) {
        overdue(kind);
        nextStart = now;
    }
    if (nextStart == 0) {
        DlogFunc(DLOG_DEBUG, "Task will not run again until rescheduled");
        nextStart = kNever;
    } else if (nextStart < now) {
        nextStart = now;
    }
}

TaskScheduler* TaskScheduler::instance() {
    static TaskScheduler* scheduler = new TaskScheduler(BgTaskMgr::instance(), DB::instance());
    return scheduler;
}

const char* TaskScheduler_WhereWeAreAt() { return TaskScheduler::instance()->whereWeAreAt(); }

TaskScheduler::TaskScheduler(BgTaskMgr* bgTasks, DBInterface* db)
    : mBgTasks(bgTasks), mTimer(this, &TaskScheduler::startStopTasks) {
    mWhere[0] = '\0';
    if (db) mProc.publish(db, kProcPath, this);
}

TaskScheduler::~TaskScheduler() {
    mTimer.kill();
    // Tasks the owners keep may be gone already; only owned ones are touched.
    for (auto& entry : mTasks) {
        entry->detachBgTask(*mBgTasks);
        if (!entry->mKeepTask) entry->mTask->DeleteTask();
    }
}

ScheduledTask* TaskScheduler::getSchedTask(int id, Task* task) {
    for (auto& entry : mTasks)
        if (entry->mId == id || entry->mTask == task) return entry.get();
    return nullptr;
}

void TaskScheduler::computeTimes(ScheduledTask& entry, long now, long last) {
    long start = 0;
    long end = 0;
    calc_next_run(now, last, entry.mSchedule, start, end);
    entry.mNextStartTime = start;
    entry.mNextTermTime = end;
}

int TaskScheduler::remainingDelay(const ScheduledTask& entry) const {
    int left = static_cast<int>(entry.mNotBefore - rs_uptime());
    return left > 0 ? left : 0;
}

void TaskScheduler::wakeOnNearest() {
    if (mTasks.empty()) {
        mTimer.kill();
        return;
    }
    time_t nearest = kNever;
    for (auto& entry : mTasks) {
        nearest = std::min(nearest, entry->mNextStartTime);
        if (entry->mNextTermTime) nearest = std::min(nearest, entry->mNextTermTime);
    }
    int wait = static_cast<int>(nearest - rs_calendar_time());
    mTimer.set(std::max(1, wait));
}

int TaskScheduler::registerTask(const std::string& name, const std::string& type, Task* task,
                                TaskSchedule* schedule, BgTasker* tasker, bool keepTask) {
    ZV_ASSERT(getSchedTask(-1, task) == nullptr);
    ZV_ASSERT(!task->mRegisteredAt);
    auto entry = std::make_unique<ScheduledTask>();
    entry->mName = name;
    entry->mType = type;
    entry->mId = mNextId++;
    entry->mTask = task;
    entry->mSchedule = schedule ? *schedule : TaskSchedule();
    entry->mKeepTask = keepTask;
    entry->mLastRunTime = entry->mSchedule.mLastRun;
    entry->mTasker = tasker;
    entry->mNotBefore = rs_uptime() + entry->mSchedule.mStartDelay;
    computeTimes(*entry, rs_calendar_time() + entry->mSchedule.mStartDelay, entry->mLastRunTime);
    task->mRegisteredAt = this;
    int id = entry->mId;
    mTasks.push_back(std::move(entry));
    wakeOnNearest();
    return id;
}

void TaskScheduler::unregister(ScheduledTask* entry) {
    entry->detachBgTask(*mBgTasks);
    auto it = std::find_if(mTasks.begin(), mTasks.end(),
                           [entry](const std::unique_ptr<ScheduledTask>& e) { return e.get() == entry; });
    std::unique_ptr<ScheduledTask> owned = std::move(*it);
    mTasks.erase(it);
    Task* task = entry->mTask;
    task->mRegisteredAt = nullptr;
    if (!entry->mKeepTask) task->DeleteTask();
    // A walk of startStopTasks may still stand on the record.
    if (mWalkDepth > 0) mRetired.push_back(std::move(owned));
    wakeOnNearest();
}

void TaskScheduler::unregisterTask(Task* task) {
    while (ScheduledTask* entry = getSchedTask(-1, task)) unregister(entry);
}

void TaskScheduler::unregisterTaskById(int id) {
    if (ScheduledTask* entry = getSchedTask(id, nullptr)) unregister(entry);
}

void TaskScheduler::trigger(ScheduledTask* entry, int seconds) {
    entry->mNextStartTime = rs_calendar_time() + seconds;
    entry->mNotBefore = 0;
    entry->mTriggered = true;
    wakeOnNearest();
}

void TaskScheduler::triggerTask(Task* task, int seconds) {
    ScheduledTask* entry = getSchedTask(-1, task);
    if (!entry) return;
    trigger(entry, seconds);
    startStopTasks();
}

void TaskScheduler::triggerTaskById(int id, int seconds) {
    if (ScheduledTask* entry = getSchedTask(id, nullptr)) trigger(entry, seconds);
}

void TaskScheduler::endTask(ScheduledTask* entry, E_TaskRunningStatus status,
                            const std::string& message, DataSet result) {
    entry->mStatus = status;
    mBgTasks->endBgTask(entry->mBgTaskId, status, message, result, true);
    entry->mTask->mRunning = false;
    entry->mNextTermTime = 0;
    if (entry->mSchedule.mMode == TaskSchedule::INTERVAL) {
        // Intervals count from the end of a run.
        long now = rs_calendar_time();
        computeTimes(*entry, now, now);
    }
    wakeOnNearest();
}

void TaskScheduler::endTask(int id, E_TaskRunningStatus status, const std::string& message,
                            DataSet result) {
    if (ScheduledTask* entry = getSchedTask(id, nullptr)) endTask(entry, status, message, result);
}

void TaskScheduler::endTask(Task* task, E_TaskRunningStatus status, const std::string& message,
                            DataSet result) {
    if (ScheduledTask* entry = getSchedTask(-1, task)) endTask(entry, status, message, result);
}

void TaskScheduler::loadPersStatus(int id, DataSet status) {
    ScheduledTask* entry = getSchedTask(id, nullptr);
    if (!entry) return;
    if (entry->mBgTaskId && mBgTasks->isRunning(entry->mBgTaskId)) {
        DlogFunc(DLOG_DEBUG, "Ignoring request to load persistent status into a running task");
        DlogFunc(DLOG_DEBUG, "task name is %s", entry->mName.c_str());
        return;
    }
    entry->detachBgTask(*mBgTasks);
    entry->loadPersistent(status);
    entry->mBgTaskId = mBgTasks->createEndedTask(status);
}

bool TaskScheduler::modifyTask(ScheduledTask* entry, TaskSchedule* schedule) {
    if (!entry) return false;
    if (schedule) {
        bool lastRunSet = schedule->mLastRunSet;
        schedule->mLastRunSet = false;
        entry->mSchedule = *schedule;
        if (lastRunSet || entry->mLastRunTime == 0) entry->mLastRunTime = schedule->mLastRun;
    }
    entry->mTriggered = false;
    entry->mNextTermTime = 0;
    entry->mNotBefore = rs_uptime() + entry->mSchedule.mStartDelay;
    computeTimes(*entry, rs_calendar_time() + entry->mSchedule.mStartDelay, entry->mLastRunTime);
    wakeOnNearest();
    return true;
}

bool TaskScheduler::modifyTask(int id, TaskSchedule* schedule) {
    return modifyTask(getSchedTask(id, nullptr), schedule);
}

bool TaskScheduler::modifyTask(Task* task, TaskSchedule* schedule) {
    return modifyTask(getSchedTask(-1, task), schedule);
}

bool TaskScheduler::getTask(int id, Task** task, TaskSchedule** schedule) {
    ScheduledTask* entry = getSchedTask(id, nullptr);
    if (!entry) return false;
    if (task) *task = entry->mTask;
    if (schedule) *schedule = &entry->mSchedule;
    return true;
}

time_t TaskScheduler::getNextRunTime(int id) {
    ScheduledTask* entry = getSchedTask(id, nullptr);
    return entry ? entry->mNextStartTime : 0;
}

void TaskScheduler::recalcTaskTimes(Task* task) {
    ScheduledTask* entry = getSchedTask(-1, task);
    if (!entry) return;
    if (!entry->mTriggered)
        computeTimes(*entry, rs_calendar_time() + remainingDelay(*entry), entry->mLastRunTime);
    wakeOnNearest();
}

void TaskScheduler::updateTaskRunTimes(int seconds) {
    long now = rs_calendar_time();
    for (auto& entry : mTasks) {
        if (entry->mTriggered || entry->mSchedule.mMode == TaskSchedule::INTERVAL) {
            entry->mNextStartTime -= seconds;
            DlogFunc(DLOG_DEBUG, "triggered task will run in %d seconds",
                     static_cast<int>(entry->mNextStartTime - now));
        } else {
            computeTimes(*entry, now + remainingDelay(*entry), entry->mLastRunTime);
        }
    }
    wakeOnNearest();
}

void TaskScheduler::markCurrentTask(ScheduledTask* entry, int stage) {
    if (mCurrentTask) {
        DlogFunc(DLOG_ERROR, "markCurrentTask - already handling a task. not marking %s",
                 entry->mName.c_str());
        return;
    }
    mCurrentTask = entry;
    mCurrentStage = stage;
}

void TaskScheduler::markCurrentTask_Clear() {
    mLastTaskName = mCurrentTask ? mCurrentTask->mName : "";
    mLastStage = mCurrentStage;
    mMarkedOnce = true;
    mCurrentTask = nullptr;
    mCurrentStage = 0;
}

void TaskScheduler::startStopTasks() {
    long now = rs_calendar_time();
    ++mWalkDepth;
    // Callbacks may add or remove registrations: walk the ids present now
    // and look each one up again.
    std::vector<int> ids;
    for (auto& entry : mTasks) ids.push_back(entry->mId);
    for (int id : ids) {
        ScheduledTask* entry = getSchedTask(id, nullptr);
        if (!entry) continue;
        if (entry->mNextTermTime != 0 && entry->mNextTermTime <= now) {
            entry->mNextTermTime = 0;
            markCurrentTask(entry, 1);
            entry->mTask->TermTask();
            markCurrentTask_Clear();
            entry = getSchedTask(id, nullptr);
            if (!entry) continue;
        }
        if (entry->mNextStartTime > now) continue;
        entry->mTriggered = false;
        computeTimes(*entry, now, now);
        Task* task = entry->mTask;
        if (!task->mEnabled || task->mRunning) continue;
        entry->detachBgTask(*mBgTasks);
        entry->mBgTaskId = mBgTasks->startBgTask(entry->mName, entry->mTasker, TASK_STATUS_RUNNING, 0);
        entry->mLastRunTime = now;
        markCurrentTask(entry, 2);
        task->RunTask();
        markCurrentTask_Clear();
    }
    if (--mWalkDepth == 0) mRetired.clear();
    wakeOnNearest();
}

const char* TaskScheduler::whereWeAreAt() {
    auto stageText = [](int stage) {
        return stage == 1 ? "terminating." : stage == 2 ? "running." : "not defined.";
    };
    auto statusText = [](int status) {
        try {
            return taskRunningStatusString(status);
        } catch (const DBException&) {
            return StringUtils::i2s(status);
        }
    };
    std::string current = "no current task\n";
    if (mCurrentTask)
        current = "Task " + mCurrentTask->mName + " is " + stageText(mCurrentStage) +
                  " status: " + statusText(mCurrentTask->mStatus) + "\n";
    std::string last = mMarkedOnce ? mLastTaskName + ". stage - " + stageText(mLastStage) : "NA";
    snprintf(mWhere, sizeof mWhere, "TaskScheduler: %s", current.c_str());
    size_t used = strlen(mWhere);
    snprintf(mWhere + used, sizeof mWhere - used, "TaskScheduler: Last task was %s\n", last.c_str());
    return mWhere;
}

DataSet TaskScheduler::supply(const std::string& path) {
    if (path == kProcPath) {
        DataSet list(DataSet::LIST);
        for (auto& entry : mTasks) list.add(entry->toDataSet(*mBgTasks));
        return list;
    }
    std::string rest = path.substr(std::min(path.size(), strlen(kProcPath)));
    std::vector<std::string> pieces;
    StringUtils::tokenize(rest, pieces, "/");
    int id = 0;
    if (pieces.empty() || !BgTaskMgr::parseProcId(pieces[0], id)) return DataSet::NullDataSet;
    ScheduledTask* entry = getSchedTask(id, nullptr);
    if (!entry) return DataSet::NullDataSet;
    return entry->toDataSet(*mBgTasks).getSubPath(rest.c_str(), 1);
}
