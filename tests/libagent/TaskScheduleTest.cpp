/*
 * Checks how a TaskSchedule is written to a DataSet and read back, and how the status and schedule
 * enumerations map to the texts of the running schema. Small builders make the input objects and
 * schedules, and toDataSet and toStruct are then run against each other and against literal data.
 * toStruct returns true on failure, so a good read is asserted with ASSERT_FALSE. The conversions
 * need a running schema, which the fixture supplies; the last test takes it away on purpose.
 */
#include "libagent/TaskSchedule.h"

#include "db/DataSetCompare.h"
#include "libagent/TaskEnums.h"
#include "tests/libagent/TaskSchemaSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace {
using Members = std::initializer_list<std::pair<const char*, DataSet>>;

DataSet obj(Members members) {
    DataSet o(DataSet::OBJ);
    for (const auto& m : members) o.setAttribute(m.first, m.second);
    return o;
}

DataSet text(const char* t) { return DataSet(t); }
DataSet num(int n) { return DataSet(n); }

// Keeps the given order, and an empty list gives a LIST with no entries, which the reader treats
// differently from null or a missing member in some modes.
DataSet days(std::initializer_list<int> list) {
    DataSet l(DataSet::LIST);
    for (int d : list) l.add(DataSet(d));
    return l;
}

// Works on a copy and clears all seven flags first, so the result holds exactly the listed days
// whatever the defaults are, and one base schedule can serve several forms. Each entry is used as
// an index and must be 0 to 6.
TaskSchedule withDays(TaskSchedule s, std::initializer_list<int> list) {
    for (bool& d : s.mDays) d = false;
    for (int d : list) s.mDays[d] = true;
    return s;
}

TaskSchedule make(int mode) {
    TaskSchedule s;
    s.mMode = mode;
    return s;
}

// The schedule texts come from the running schema.
class TaskScheduleTest : public ::testing::Test {
protected:
    // Built before each test body and destroyed after it, so no schema stays installed between
    // tests.
    tasktest::ShippedSchema schema;
};

// Compares only the fields that the mode of the first schedule uses. The others are not part of
// the written form, so they may differ after a read. NEVER has no case because its mode is all
// there is.
void expectSame(const TaskSchedule& a, const TaskSchedule& b) {
    EXPECT_EQ(a.mMode, b.mMode);
    switch (a.mMode) {
        case TaskSchedule::HOURLY:
            EXPECT_EQ(a.mMinute, b.mMinute);
            break;
        case TaskSchedule::DAILY:
            EXPECT_EQ(a.mMinute, b.mMinute);
            EXPECT_EQ(a.mHour, b.mHour);
            for (int d = 0; d < 7; ++d) EXPECT_EQ(a.mDays[d], b.mDays[d]) << d;
            break;
        case TaskSchedule::WEEKLY:
            EXPECT_EQ(a.mWeekDay, b.mWeekDay);
            EXPECT_EQ(a.mHour, b.mHour);
            EXPECT_EQ(a.mMinute, b.mMinute);
            break;
        case TaskSchedule::MONTHLY:
            EXPECT_EQ(a.mMonthDay, b.mMonthDay);
            EXPECT_EQ(a.mHour, b.mHour);
            EXPECT_EQ(a.mMinute, b.mMinute);
            break;
        case TaskSchedule::INTERVAL:
            EXPECT_EQ(a.mIntervalHours, b.mIntervalHours);
            EXPECT_EQ(a.mIntervalMinutes, b.mIntervalMinutes);
            break;
        case TaskSchedule::WINDOW:
            EXPECT_EQ(a.mWindowStart, b.mWindowStart);
            EXPECT_EQ(a.mWindowEnd, b.mWindowEnd);
            EXPECT_EQ(a.mTermOnEnd, b.mTermOnEnd);
            for (int d = 0; d < 7; ++d) EXPECT_EQ(a.mDays[d], b.mDays[d]) << d;
            break;
    }
}
}  // namespace

TEST_F(TaskScheduleTest, EveryFormSurvivesAWriteAndARead) {
    std::vector<std::pair<const char*, TaskSchedule>> forms;
    forms.emplace_back("never", make(TaskSchedule::NEVER));
    TaskSchedule s = make(TaskSchedule::HOURLY);
    s.mMinute = 45;
    forms.emplace_back("hourly", s);
    s = make(TaskSchedule::DAILY);
    s.mHour = 2;
    s.mMinute = 30;
    forms.emplace_back("daily", withDays(s, {1, 3, 5}));
    forms.emplace_back("daily every day", withDays(s, {0, 1, 2, 3, 4, 5, 6}));
    s = make(TaskSchedule::WEEKLY);
    s.mWeekDay = 6;
    s.mHour = 23;
    s.mMinute = 59;
    forms.emplace_back("weekly", s);
    s = make(TaskSchedule::MONTHLY);
    s.mMonthDay = 31;
    s.mHour = 4;
    s.mMinute = 5;
    forms.emplace_back("monthly", s);
    s = make(TaskSchedule::INTERVAL);
    s.mIntervalHours = 2;
    s.mIntervalMinutes = 5;
    forms.emplace_back("interval", s);
    s = make(TaskSchedule::WINDOW);
    // Window times are seconds from midnight: the start is 79200 and the end 23400. The end is
    // smaller than the start, and the round trip must keep it that way.
    s.mWindowStart = 22 * 3600;
    s.mWindowEnd = 6 * 3600 + 30 * 60;
    s.mTermOnEnd = true;
    forms.emplace_back("window", withDays(s, {1}));
    // 86399, the last second of the day, is written as a null end and has to come back as the same
    // number.
    s.mWindowEnd = 23 * 3600 + 59 * 60 + 59;
    s.mTermOnEnd = false;
    forms.emplace_back("window to the end of day", withDays(s, {0, 6}));
    // No selected day must be written as an empty list. If the member were left out, the reader
    // would select every day.
    forms.emplace_back("window without days", withDays(s, {}));

    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        DataSet written(DataSet::OBJ);
        form.second.toDataSet(written);
        TaskSchedule back;
        std::string error;
        // Ends the whole test at the first form that cannot be read, since comparing a half-filled
        // schedule would only add noise.
        ASSERT_FALSE(back.toStruct(written, error)) << error;
        expectSame(form.second, back);
        // Writing the schedule that was read a second time also catches differences in the data
        // that the field comparison does not look at.
        DataSet again(DataSet::OBJ);
        back.toDataSet(again);
        EXPECT_TRUE(equal(written, again, false, true));
    }
}

TEST_F(TaskScheduleTest, WrittenFormHasTheConfiguredMembers) {
    // The days are given as 5, 1 but stored as flags, so the written list comes out ascending: 1,
    // then 5.
    TaskSchedule s = withDays(make(TaskSchedule::WINDOW), {5, 1});
    s.mWindowStart = 22 * 3600;
    s.mWindowEnd = 23 * 3600 + 59 * 60 + 59;
    DataSet out(DataSet::OBJ);
    s.toDataSet(out);
    EXPECT_STREQ("window", out.get("mode").value());
    EXPECT_STREQ("22:00:00", out.get("window/start").value());
    // Both checks are needed: the member has to be present and its value has to be null.
    EXPECT_TRUE(out.get("window").isExist("end"));
    EXPECT_EQ(DataSet::NullDataSet, out.get("window").getAttribute("end"));
    EXPECT_FALSE(out.get("window/termOnEnd").boolValue());
    DataSet list = out.get("window/days");
    ASSERT_TRUE(list.listLenEquals(2));
    EXPECT_EQ(1, list.get(0).intValue());
    EXPECT_EQ(5, list.get(1).intValue());

    DataSet never(DataSet::OBJ);
    make(TaskSchedule::NEVER).toDataSet(never);
    EXPECT_STREQ("never", never.get("mode").value());
    // A schedule that never runs writes its mode and no object with details.
    EXPECT_EQ(1, never.numAtrributes());
}

TEST_F(TaskScheduleTest, ReadingCases) {
    struct Case {
        const char* what;
        DataSet data;
        bool fails;
        // "*" accepts any message that is not empty; other values must match exactly, so an empty
        // text demands that no message is set.
        const char* error;
        std::vector<int> days;  // expected selected weekdays
    };
    const std::vector<int> all{0, 1, 2, 3, 4, 5, 6};
    // An empty day list means every day for daily but no day for window. The interval limit
    // applies to the total: 0 hours and 4 minutes is refused, while 1 hour and 0 minutes passes
    // although its minutes are below 5.
    Case cases[] = {
        {"daily without days runs every day",
         obj({{"mode", text("daily")}, {"daily", obj({{"minute", num(0)}, {"hour", num(1)}})}}),
         false, "", all},
        {"daily with null days runs every day",
         obj({{"mode", text("daily")},
              {"daily", obj({{"minute", num(0)}, {"hour", num(1)}, {"days", DataSet::NullDataSet}})}}),
         false, "", all},
        {"daily with an empty list runs every day",
         obj({{"mode", text("daily")},
              {"daily", obj({{"minute", num(0)}, {"hour", num(1)}, {"days", days({})}})}}),
         false, "", all},
        {"window with an empty list selects no day",
         obj({{"mode", text("window")}, {"window", obj({{"start", text("01:00:00")}, {"days", days({})}})}}),
         false, "", {}},
        {"window without days selects every day",
         obj({{"mode", text("window")}, {"window", obj({{"start", text("01:00:00")}})}}), false, "", all},
        {"interval of 4 minutes is refused",
         obj({{"mode", text("interval")}, {"interval", obj({{"minutes", num(4)}, {"hours", num(0)}})}}),
         true, "The task cannot run more than once every 5 minutes", {}},
        {"interval of 5 minutes is accepted",
         obj({{"mode", text("interval")}, {"interval", obj({{"minutes", num(5)}, {"hours", num(0)}})}}),
         false, "", {}},
        {"interval of 1 hour and no minutes is accepted",
         obj({{"mode", text("interval")}, {"interval", obj({{"minutes", num(0)}, {"hours", num(1)}})}}),
         false, "", {}},
        {"a missing member fails with the reader's message",
         obj({{"mode", text("weekly")}, {"weekly", obj({{"minute", num(0)}, {"hour", num(1)}})}}), true,
         "No such attribute day", {}},
        {"a value that is not a number fails",
         obj({{"mode", text("hourly")}, {"hourly", obj({{"minute", text("soon")}})}}), true, "*", {}},
        {"an unknown mode fails without a message", obj({{"mode", text("yearly")}}), true, "", {}},
        {"a missing mode fails", obj({}), true, "*", {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskSchedule s;
        // These three fields are not part of the schedule data. They get marker values here so
        // that the checks below show that a read, even a failed one, leaves them alone.
        s.mLastRun = 1234;
        s.mLastRunSet = true;
        s.mStartDelay = 300;
        std::string error;
        EXPECT_EQ(c.fails, s.toStruct(c.data, error));
        if (std::string(c.error) == "*") EXPECT_FALSE(error.empty());
        else EXPECT_EQ(c.error, error);
        // Only these two modes use the weekday flags, and after a failed read their content is not
        // specified here.
        if (!c.fails && (s.mMode == TaskSchedule::DAILY || s.mMode == TaskSchedule::WINDOW)) {
            std::vector<int> selected;
            for (int d = 0; d < 7; ++d)
                if (s.mDays[d]) selected.push_back(d);
            EXPECT_EQ(c.days, selected);
        }
        EXPECT_EQ(1234, s.mLastRun);
        EXPECT_TRUE(s.mLastRunSet);
        EXPECT_EQ(300, s.mStartDelay);
    }
    TaskSchedule unknown;
    std::string error;
    unknown.toStruct(obj({{"mode", text("yearly")}}), error);
    // An unknown name leaves a mode outside the valid range of 0 to 6.
    EXPECT_EQ(-1, unknown.mMode);
}

TEST_F(TaskScheduleTest, WindowDefaultsAndTimes) {
    TaskSchedule s;
    std::string error;
    ASSERT_FALSE(s.toStruct(
        obj({{"mode", text("window")},
             {"window", obj({{"start", text("22:15:00")}, {"end", DataSet::NullDataSet}})}}),
        error));
    EXPECT_EQ(22 * 3600 + 15 * 60, s.mWindowStart);
    // A null end is read as 23:59:59, which is 86399.
    EXPECT_EQ(23 * 3600 + 59 * 60 + 59, s.mWindowEnd);
    EXPECT_FALSE(s.mTermOnEnd);

    // Reads into the same object again, so the end and the flag from the first read must be
    // replaced.
    ASSERT_FALSE(s.toStruct(obj({{"mode", text("window")},
                                 {"window", obj({{"start", text("22:00:00")},
                                                 {"end", text("06:00:00")},
                                                 {"termOnEnd", DataSet(true)}})}}),
                            error));
    EXPECT_EQ(6 * 3600, s.mWindowEnd);
    EXPECT_TRUE(s.mTermOnEnd);
}

TEST_F(TaskScheduleTest, EnumerationTexts) {
    // The ordinals the code names, against the shipped texts.
    const struct {
        E_TaskRunningStatus status;
        const char* text;
    } statuses[] = {{TASK_STATUS_WAITING, "waiting"},     {TASK_STATUS_RUNNING, "running"},
                    {TASK_STATUS_DISABLED, "disabled"},   {TASK_STATUS_COMPLETED, "completed"},
                    {TASK_STATUS_FAILED, "failed"},       {TASK_STATUS_STOPPED, "stopped"}};
    for (const auto& c : statuses) {
        EXPECT_EQ(c.text, taskRunningStatusString(c.status));
        EXPECT_EQ(c.status, taskRunningStatusOrdinal(c.text));
    }
    EXPECT_EQ(-1, taskRunningStatusOrdinal("bogus"));
    const char* modes[] = {"never", "hourly", "daily", "weekly", "monthly", "interval", "window"};
    // The array is indexed by the enum values, so the order of the texts has to follow the enum
    // from NEVER to WINDOW.
    for (int mode = TaskSchedule::NEVER; mode <= TaskSchedule::WINDOW; ++mode) {
        EXPECT_EQ(modes[mode], scheduleTypeString(mode));
        EXPECT_EQ(mode, scheduleTypeOrdinal(modes[mode]));
    }
    // 7 is one past WINDOW. The exception is caught by hand because both its text and its type are
    // checked; FAIL is reached only if nothing was thrown.
    try {
        scheduleTypeString(7);
        FAIL() << "no exception";
    } catch (const DBException& e) {
        EXPECT_STREQ("BUG - can't find ordinal7 in enum ScheduleType", e.what());
        EXPECT_EQ(DBEX_TYPE_MISMATCH, e.getExType());
    }
}

// Uses plain TEST because the fixture would install a schema. Looking up an ordinal then gives -1,
// while asking for a text throws.
TEST(TaskEnumsTest, WithoutARunningSchemaNothingConverts) {
    Schema::setInstance(nullptr);
    EXPECT_EQ(-1, scheduleTypeOrdinal("daily"));
    EXPECT_EQ(-1, taskRunningStatusOrdinal("running"));
    EXPECT_THROW(taskRunningStatusString(TASK_STATUS_RUNNING), DBException);
    std::string error;
    TaskSchedule s;
    EXPECT_TRUE(s.toStruct(obj({{"mode", text("daily")}}), error));
}
