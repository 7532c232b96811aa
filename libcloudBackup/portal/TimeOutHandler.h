#pragma once
// A one-shot timer of an owner whose time-out (seconds) follows one integer
// setting: a change of the setting is held and passed to notifiTimer. A
// negative time-out means off; -1 until the setting gives a value. set(0)
// calls the owner's callback at once. Main thread only; the owner and the
// DB outlive the handler, which owns its timer.
#include "common/Dlog.h"
#include "db/DB.h"
#include "db/DBListener.h"
#include "libagent/Timer.h"

#include <memory>
#include <string>
#include <utility>

template <class T>
class TimeOutHandler : public DBListener {
public:
    using Callback = void (T::*)();

    TimeOutHandler(DB* db, std::string name, std::string path, T* owner, Callback callback)
        : mDB(db),
          mName(std::move(name)),
          mTitle("Timer for " + mName),
          mPath(std::move(path)),
          mTimer(std::make_unique<Timer<T>>(owner, callback)) {
        mDB->registerListener(mPath, *this, false);
    }
    ~TimeOutHandler() override {
        mTimer.reset();
        mDB->unregisterListener(mPath, *this, false);
    }

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet) override {
        if (path != mPath) return;
        const DataSet value = db->get(mPath, tx, false, false);
        if (value == DataSet::NullDataSet) return;
        const int seconds = value.intValue();
        if (seconds == mTimeOut) return;
        mTimeOut = seconds;
        DlogFunc(DLOG_DEBUG, "Timer %s :%d\n", mName.c_str(), seconds);
        notifiTimer();
    }
    const char* name() override { return mTitle.c_str(); }
    virtual void notifiTimer() {}

    const std::string& timerName() const { return mName; }
    int getTimeOut() const { return mTimeOut; }
    bool isRunning() const { return mTimer->isArmed(); }
    void set(int seconds) { mTimer->set(seconds); }
    void kill() { mTimer->kill(); }

protected:
    DB* mDB;
    std::string mName;
    std::string mTitle;
    std::string mPath;
    int mTimeOut = -1;
    std::unique_ptr<Timer<T>> mTimer;
};
