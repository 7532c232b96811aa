/*
 * Keeps a list of registrations and drives them from one timer. calc_next_run turns a schedule,
 * the present time and the last run into the next start and end; computeTimes stores them in the
 * record, and wakeOnNearest sets the timer to the earliest. The timer calls startStopTasks, which
 * ends and starts what is due, and a task reports back through endTask. Whatever changes a
 * record's times must call wakeOnNearest afterwards, or the timer still waits for the old instant.
 * Records and timer are used without a lock.
 */
#include "libmodules/TaskScheduler.h"

#include "common/Dlog.h"
#include "common/ResettableInstance.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "libagent/BgTaskMgr.h"
#include "libmodules/Task.h"
#include "libmodules/WallClockTime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace {
const char* const kProcPath = "/proc/schedtasks";
const long kNever = ScheduledTask::NEVER;
// Callers on any thread.
ResettableInstance<TaskScheduler> gInstance;

// The instant of now's local calendar day moved by dayOffset days, at the
// given wall-clock hour and minute.
long slotOn(const tm& today, int dayOffset, int hour, int minute) {
    return WallClockTime::instantOf(today.tm_year, today.tm_mon, today.tm_mday + dayOffset, hour,
                                    minute);
}

// For slots that grow with their index: the last one not after now and the
// first one after it.
template <class Slot>
void bracket(Slot slot, long now, long& previous, long& next) {
    // A slot equal to now counts as previous. With hourly slots at minute 30 and now 10:10,
    // slot(0) is 10:30, so i drops to -1, giving 9:30 and 10:30.
    int i = 0;
    while (slot(i) > now) --i;
    while (slot(i + 1) <= now) ++i;
    previous = slot(i);
    next = slot(i + 1);
}

void overdue(const char* kind) {
    DlogFunc(DLOG_DEBUG, "Task (with %s schedule) has not run for too long - running now", kind);
}

// Scales a draw from 0..2147483647 to 0..period in 64 bits, as the product can overflow 32: a draw
// of 1073741823 with period 3600 gives 1799.
long randomUpTo(long period) {
    static std::minstd_rand engine{std::random_device{}()};
    std::uniform_int_distribution<long long> draw(0, 2147483647LL);
    return static_cast<long>(draw(engine) * period / 2147483647LL);
}

// The next start of a window that ends its task; see calc_next_run. Windows
// are counted in calendar days, so both ends keep their wall-clock times
// across daylight-saving changes.
void nextWindow(long now, long last, const TaskSchedule& s, const tm& today, long& nextStart,
                long& nextEnd) {
    const int startHour = s.mWindowStart / 3600;
    const int startMinute = (s.mWindowStart / 60) % 60;
    const int endHour = s.mWindowEnd / 3600;
    const int endMinute = (s.mWindowEnd / 60) % 60;
    // Crossing midnight: the window in question began yesterday.
    const bool crosses = endHour * 60 + endMinute <= startHour * 60 + startMinute;
    // Example: a 22:00 to 02:00 window seen on Tuesday at 01:00 starts with Monday's, so firstDay
    // is -1 and wday is Monday's. Equal start and end also count as crossing, which makes a window
    // of a full day.
    const int firstDay = crosses ? -1 : 0;
    const int wday = crosses ? (today.tm_wday + 6) % 7 : today.tm_wday;
    auto startOf = [&](int k) { return slotOn(today, firstDay + k, startHour, startMinute); };
    auto endOf = [&](int k) {
        return slotOn(today, firstDay + k + (crosses ? 1 : 0), endHour, endMinute);
    };
    // Eight days are tried because the first window may be over while its weekday is the only one
    // selected; k = 7 then finds it a week later.
    for (int k = 0; k <= 7; ++k) {
        long ek = endOf(k);
        // mDays is asked for the day a window starts on, even when it ends on the next.
        if (ek <= now || !s.mDays[(wday + k) % 7]) continue;
        long sk = startOf(k);
        // The end belongs to window k even if nextStart below goes to a later one, so a run begun
        // in this window is still ended on time.
        nextEnd = ek;
        if (sk > now) {
            nextStart = sk;
        } else if (last == 0 || last < sk) {
            nextStart = now;
        } else {
            // Already run in this window: the next selected day's window.
            int j = k + 1;
            while (j <= 8 && !(startOf(j) > now && s.mDays[(wday + j) % 7])) ++j;
            if (j > 8) {
                int count = j;
                ZV_ASSERT(count <= 8);
            }
            nextStart = startOf(j);
        }
        return;
    }
}
}  // namespace

// Finds the first selected day whose slot lies after now, and returns false with next untouched
// when no day is selected.
bool calc_next_daily_run(long last, tm const& slot, long now, bool const* days, long& next) {
    // Calendar days at the slot's wall-clock time, not fixed steps of 86400
    // seconds, so that a daily 10:00 stays at 10:00 across a change.
    auto on = [&](int k) { return slotOn(slot, k, slot.tm_hour, slot.tm_min); };
    const int wday = slot.tm_wday;
    // Example: only Wednesday selected, slot 10:00, now Wednesday 12:00: k = 0 is past, and k = 7
    // is next Wednesday.
    int k = 0;
    while (k <= 7 && !(on(k) > now && days[(wday + k) % 7])) ++k;
    if (k > 7) return false;
    next = on(k);
    if (last != 0) {
        // Walks back to the latest selected slot not after now. A last run before it missed that
        // slot, so the task runs at once: with a daily 10:00, last run Monday 10:00 and now
        // Wednesday 12:00, the missed slot is Wednesday 10:00.
        int j = 0;
        while (j <= 7 && !(on(-j) <= now && days[(wday + 7 - j) % 7])) ++j;
        if (last < on(-j)) {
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
    // A last run in the future, as after the clock was set back, counts as never run.
    if (last > now) last = 0;
    time_t nowT = now;
    tm today{};
    if (!localtime_r(&nowT, &today)) {
        DlogFunc(DLOG_ERROR, "calc_next_run: no local time for %ld", now);
        nextStart = kNever;
        return;
    }
    // Slots are wall-clock readings: one in the repeated hour of a change
    // counts once (its first occurrence), one the clock skips runs when the
    // skip ends.
    long previous = 0;
    // Stays null for the modes that handle a late run themselves or need no such check, which
    // keeps them out of the overdue test below.
    const char* kind = nullptr;
    switch (s.mMode) {
        case TaskSchedule::NEVER:
            nextStart = kNever;
            break;
        case TaskSchedule::HOURLY:
            bracket([&](int i) { return slotOn(today, 0, today.tm_hour + i, s.mMinute); }, now,
                    previous, nextStart);
            kind = "hourly";
            break;
        case TaskSchedule::DAILY: {
            tm slot = today;
            slot.tm_hour = s.mHour;
            slot.tm_min = s.mMinute;
            // The result can be ignored: with no day selected nextStart stays 0, which is turned
            // into kNever at the end.
            calc_next_daily_run(last, slot, now, s.mDays, nextStart);
            break;
        }
        case TaskSchedule::WEEKLY: {
            // Days from today to the chosen weekday, 0 to 6: weekday 1 seen from weekday 3 gives
            // (1 + 7 - 3) % 7 = 5.
            const int ahead = (s.mWeekDay + 7 - today.tm_wday) % 7;
            bracket([&](int i) { return slotOn(today, ahead + 7 * i, s.mHour, s.mMinute); }, now,
                    previous, nextStart);
            kind = "weekly";
            break;
        }
        case TaskSchedule::MONTHLY:
            // Month i's slot is its day mMonthDay rolled over by the calendar
            // (day 31 of June is July 1), so last month's may still lie ahead.
            bracket(
                [&](int i) {
                    return WallClockTime::instantOf(today.tm_year, today.tm_mon + i, s.mMonthDay,
                                                    s.mHour, s.mMinute);
                },
                now, previous, nextStart);
            kind = "monthly";
            break;
        case TaskSchedule::INTERVAL: {
            long period = s.mIntervalMinutes * 60L + s.mIntervalHours * 3600L;
            // Without a last run the first start is drawn at random within one period, which
            // spreads out tasks registered together.
            nextStart = last != 0 ? last + period : now + randomUpTo(period);
            break;
        }
        case TaskSchedule::WINDOW:
            if (s.mTermOnEnd) {
                nextWindow(now, last, s, today, nextStart, nextEnd);
            } else {
                tm slot = today;
                slot.tm_hour = s.mWindowStart / 3600;
                slot.tm_min = (s.mWindowStart / 60) % 60;
                calc_next_daily_run(last, slot, now, s.mDays, nextStart);
            }
            break;
        default:
            break;
    }
    if (kind && last != 0 && last < previous) {
        overdue(kind);
        nextStart = now;
    }
    // 0 means that no case found a start. A start already past, such as an interval that ran out
    // while nothing was running, becomes now.
    if (nextStart == 0) {
        DlogFunc(DLOG_DEBUG, "Task will not run again until rescheduled");
        nextStart = kNever;
    } else if (nextStart < now) {
        nextStart = now;
    }
}

TaskScheduler* TaskScheduler::instance() {
    return gInstance.get([] { return new TaskScheduler(BgTaskMgr::instance(), DB::instance()); });
}

void TaskScheduler::resetInstance() {
    // The scheduler goes first, since its destructor still calls the background task manager.
    gInstance.reset();
    // The scheduler borrowed it; the next one binds the next database too.
    BgTaskMgr::resetInstance();
}

const char* TaskScheduler_WhereWeAreAt() { return TaskScheduler::instance()->whereWeAreAt(); }

TaskScheduler::TaskScheduler(BgTaskMgr* bgTasks, DBInterface* db)
    : mBgTasks(bgTasks), mTimer(this, &TaskScheduler::startStopTasks) {
    mWhere[0] = '\0';
    if (db) mProc.publish(db, kProcPath, this);
}

TaskScheduler::~TaskScheduler() {
    // The timer stops first, so no walk starts over records being torn down.
    mTimer.kill();
    // Tasks the owners keep may be gone already; only owned ones are touched.
    for (auto& entry : mTasks) {
        entry->detachBgTask(*mBgTasks);
        if (!entry->mKeepTask) entry->mTask->DeleteTask();
    }
}

// Matches either key, so callers pass -1 or nullptr for the one they do not search by. A null
// result means not registered.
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
    // The unsigned difference is cast to int so that a passed moment turns negative: 100 - 130
    // gives -30 and is returned as 0.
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
        // 0 means no end is planned and must not count as the nearest.
        if (entry->mNextTermTime) nearest = std::min(nearest, entry->mNextTermTime);
    }
    int wait = static_cast<int>(nearest - rs_calendar_time());
    // At least one second, so a start already due comes with the next timer call, not from inside
    // this one.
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
    // Counting from the end of the start delay keeps the first start from falling within it.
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
    // The record leaves the list before DeleteTask, so calls made from there no longer find it;
    // owned keeps it alive while this function still reads it.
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
    // Drops any remaining start delay; mTriggered below protects this start from being recomputed
    // by a schedule change, enabling or a clock change.
    entry->mNotBefore = 0;
    entry->mTriggered = true;
    wakeOnNearest();
}

void TaskScheduler::triggerTask(Task* task, int seconds) {
    ScheduledTask* entry = getSchedTask(-1, task);
    if (!entry) return;
    trigger(entry, seconds);
    // With seconds 0 the task can start before this call returns; triggerTaskById leaves the start
    // to the timer.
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
    // The run is over, so its window end must not call TermTask any more.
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
        // The flag is used once and cleared in the caller's object too, so passing the same
        // schedule again does not by itself reset the last run a second time.
        bool lastRunSet = schedule->mLastRunSet;
        schedule->mLastRunSet = false;
        entry->mSchedule = *schedule;
        if (lastRunSet || entry->mLastRunTime == 0) entry->mLastRunTime = schedule->mLastRun;
    }
    entry->mNextTermTime = 0;
    entry->mNotBefore = rs_uptime() + entry->mSchedule.mStartDelay;
    // A start asked for (by hand, a retry) and not begun yet stays: the
    // owner changes the schedule as the settings change, which can be just
    // after a start was answered as taken.
    if (!entry->mTriggered)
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
    // Points into the record, so it is valid only while the registration lasts; edits through it
    // reach the start and end only when these are next computed.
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
        // These starts are distances from some moment, not wall-clock readings, so they are
        // shifted with the clock: with seconds 3600, a start at 10:00 becomes 09:00.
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
    // The name is copied because the record may be gone when whereWeAreAt asks for it.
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
            // Cleared before TermTask, so a walk begun inside it does not call it again.
            entry->mNextTermTime = 0;
            markCurrentTask(entry, 1);
            entry->mTask->TermTask();
            markCurrentTask_Clear();
            entry = getSchedTask(id, nullptr);
            if (!entry) continue;
        }
        if (entry->mNextStartTime > now) continue;
        entry->mTriggered = false;
        // Passing now as the last run marks this slot as used, and a window's end is set here for
        // the run about to begin.
        computeTimes(*entry, now, now);
        Task* task = entry->mTask;
        // A start that finds the task disabled or still running is dropped, not queued; its next
        // time is already set.
        if (!task->mEnabled || task->mRunning) continue;
        entry->detachBgTask(*mBgTasks);
        entry->mBgTaskId = mBgTasks->startBgTask(entry->mName, entry->mTasker, TASK_STATUS_RUNNING, 0);
        entry->mLastRunTime = now;
        markCurrentTask(entry, 2);
        task->RunTask();
        markCurrentTask_Clear();
    }
    // Only the outermost walk frees retired records, as an outer one may still hold a pointer to
    // them.
    if (--mWalkDepth == 0) mRetired.clear();
    wakeOnNearest();
}

// The text lives in mWhere, so each call overwrites the result of the one before.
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
    // Measured with strlen, as snprintf returns the untruncated length, which could lie beyond the
    // buffer.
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
    // The min keeps substr from throwing on a path shorter than kProcPath.
    std::string rest = path.substr(std::min(path.size(), strlen(kProcPath)));
    std::vector<std::string> pieces;
    StringUtils::tokenize(rest, pieces, "/");
    int id = 0;
    if (pieces.empty() || !BgTaskMgr::parseProcId(pieces[0], id)) return DataSet::NullDataSet;
    ScheduledTask* entry = getSchedTask(id, nullptr);
    if (!entry) return DataSet::NullDataSet;
    return entry->toDataSet(*mBgTasks).getSubPath(rest.c_str(), 1);
}
