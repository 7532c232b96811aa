// The backup set-up page's schedule sentence from the agent's "get-multi"
// answer of the computer's schedule and the portal's template.
#include "tests/UNIX_GUI/WizardFixture.h"

#include <string>
#include <vector>

namespace {

// The helpers put text together without escaping it, so what is passed in must already be valid
// inside XML.
std::string att(const std::string& name, const std::string& content) {
    return "<att id=\"" + name + "\">" + content + "</att>";
}
std::string val(const std::string& text) { return "<val>" + text + "</val>"; }
std::string obj(const std::string& members) { return "<obj>" + members + "</obj>"; }
// One val per number, in the order given; the sentence names the days in that same order.
std::string days(const std::vector<int>& numbers) {
    std::string items;
    for (int n : numbers) items += val(std::to_string(n));
    return "<list>" + items + "</list>";
}
// The mode's name is used twice: as the value of "mode" and as the id of the attribute that holds
// its fields. For "interval" the hours and minutes lie under an attribute "interval" beside the
// mode.
std::string schedule(const std::string& mode, const std::string& fields) {
    return obj(att("mode", val(mode)) + att(mode, obj(fields)));
}
// The answer with the computer's own schedule and, when given, a template.
std::string answerOf(const std::string& own, const std::string& overrideTemplate = "false",
                     const std::string& templateSchedule = "") {
    // The override flag lies beside the computer's own schedule in its scheduleTopic, not with the
    // template.
    std::string config = att("cloudbackup", obj(att("scheduleTopic", obj(att("overrideTemplate", val(overrideTemplate)) +
                                                                          att("schedule", own)))));
    // The template is a sibling of "cloudbackup" with a scheduleTopic of its own. When none is
    // given the attribute is left out altogether, not sent as null.
    if (!templateSchedule.empty())
        config += att("template", obj(att("backup", obj(att("scheduleTopic", obj(att("schedule", templateSchedule)))))));
    return obj(att("config", obj(config)));
}

class WizardScheduleTest : public WizardFixture {
protected:
    // Hands the answer straight to the wizard's response method, with no request before it, and
    // reads the label. Each call writes the label anew, so one wizard serves many answers.
    QString sentence(const std::string& xml) {
        wizard->getScheduleInfoResponse(DataSet::fromXML(xml));
        return statusOf(ui().labelScheduleText);
    }
};

// Days count from 0 for Sunday, so 1 and 3 read Monday, Wednesday, and 9 reads Undefined. No days
// at all and all seven both read "every day". Minutes are dropped for "0" but not for "00". A
// window without an end says "at" in place of "from" and "to". The daily minute 5 is padded to
// 9:05, while the hour is not.
TEST_F(WizardScheduleTest, EachModeReadsAsOneSentence) {
    const struct {
        std::string mode;
        std::string fields;
        const char* expected;
    } cases[] = {
        {"interval", att("hours", val("4")) + att("minutes", val("30")),
         "Backup will occur every 4 hours and 30 minutes"},
        {"interval", att("hours", val("4")) + att("minutes", val("0")), "Backup will occur every 4 hours"},
        {"interval", att("hours", val("4")) + att("minutes", val("00")),
         "Backup will occur every 4 hours and 00 minutes"},
        {"window", att("days", days({1, 2, 3, 4, 5})) + att("start", val("20:00:00")) + att("end", val("06:00:00")),
         "Backup will occur every Monday, Tuesday, Wednesday, Thursday, Friday from 08:00 PM to 06:00 AM"},
        {"window", att("start", val("00:00:00")), "Backup will occur every day at 12:00 AM"},
        {"window", att("days", days({0, 9})) + att("start", val("08:00:00")),
         "Backup will occur every Sunday, Undefined at 08:00 AM"},
        {"window", att("start", val("8 o'clock")), "Backup will occur every day at "},
        {"manual", "", "Backup will occur manually"},
        // What the agent stores for the wizard's "Never", "Every hour" and
        // "Every day" at 10:30.
        {"never", "", "Backup will occur manually"},
        {"interval", att("hours", val("1")) + att("minutes", val("0")), "Backup will occur every hour"},
        {"window", att("days", days({0, 1, 2, 3, 4, 5, 6})) + att("start", val("10:30:00")),
         "Backup will occur every day at 10:30 AM"},
        // The agent answers the fields it does not hold as null.
        {"window",
         att("start", val("22:00:00")) + "<att id=\"end\"/>" + att("days", days({1, 2})) + "<att id=\"termOnEnd\"/>",
         "Backup will occur every Monday, Tuesday at 10:00 PM"},
        {"hourly", att("minute", val("30")), "Backup will occur every hour on XX:30"},
        {"daily", att("days", days({1, 3})) + att("hour", val("9")) + att("minute", val("5")),
         "Backup will occur every Monday, Wednesday on 9:05"},
        {"weekly", att("day", val("3")) + att("hour", val("10")) + att("minute", val("30")),
         "Backup will occur every Wednesday on 10:30"},
        {"monthly", att("day", val("15")) + att("hour", val("10")) + att("minute", val("30")),
         "Backup will occur every 15 day of the month on 10:30"},
        {"Interval", att("hours", val("4")) + att("minutes", val("30")), "Backup will occur "},
    };
    // Mode names are case-sensitive: "Interval" matches none and leaves only the opening words.
    for (const auto& c : cases)
        EXPECT_EQ(sentence(answerOf(schedule(c.mode, c.fields))), c.expected) << c.mode << " " << c.fields;
    // An unknown mode, an unknown day or an unreadable start time shortens or alters the sentence
    // but is not logged as a parse failure.
    EXPECT_FALSE(log().contains("failed to parse dataSet"));
}

// A computer whose backup settings hold no schedule (null, as the agent
// answers it) backs up only when asked.
TEST_F(WizardScheduleTest, NoScheduleYetReadsAsManual) {
    // The three answers put the null at different depths: the schedule topic, the schedule inside
    // it, and the whole backup settings.
    const std::string noTopic = obj(att("config", obj(att("cloudbackup", obj("<att id=\"scheduleTopic\"/>")) +
                                                       "<att id=\"template\"/>")));
    const std::string noSchedule =
        obj(att("config", obj(att("cloudbackup", obj(att("scheduleTopic", obj(att("overrideTemplate", val("false")) +
                                                                                "<att id=\"schedule\"/>")))))));
    // One operand has to be a std::string, since two string literals cannot be joined with a plus
    // sign.
    const std::string noSettings =
        obj(att("config", obj("<att id=\"cloudbackup\"/>" + std::string("<att id=\"template\"/>"))));
    for (const std::string& xml : {noTopic, noSchedule, noSettings})
        EXPECT_EQ(sentence(xml), "Backup will occur manually") << xml;
    EXPECT_FALSE(log().contains("failed to parse dataSet"));
}

// The two schedules read differently, 4 hours against manual, so the sentence tells which was
// used. An override of "false" gives way only to a template that exists; without one the
// computer's own schedule is read.
TEST_F(WizardScheduleTest, TheTemplateHoldsUnlessTheComputerOverridesIt) {
    const std::string own = schedule("interval", att("hours", val("4")) + att("minutes", val("0")));
    const std::string portal = schedule("manual", "");
    EXPECT_EQ(sentence(answerOf(own, "false", portal)), "Backup will occur manually");
    EXPECT_EQ(sentence(answerOf(own, "true", portal)), "Backup will occur every 4 hours");
    EXPECT_EQ(sentence(answerOf(own, "false")), "Backup will occur every 4 hours");
}

// The sentence is built piece by piece and shown even when reading stops. A daily schedule without
// its hour has already named the days, so it ends after "Wednesday "; an interval without hours,
// or a schedule without a mode, gets no further than the opening words.
TEST_F(WizardScheduleTest, AnUnreadableAnswerKeepsThePiecesBeforeTheFaultAndIsLogged) {
    const struct {
        std::string xml;
        const char* expected;
    } cases[] = {
        {answerOf(schedule("daily", att("days", days({1, 3})) + att("minute", val("5")))),
         "Backup will occur every Monday, Wednesday "},
        {answerOf(schedule("interval", att("minutes", val("5")))), "Backup will occur "},
        {answerOf(obj(att("interval", obj(att("hours", val("4")))))), "Backup will occur "},
        {obj(att("config", obj(att("template", obj(""))))), "Backup will occur "},
        {val("nothing"), "Backup will occur "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sentence(c.xml), c.expected) << c.xml;
        // The log has to name the method as well as the failure, so that the entry can be traced
        // to the schedule answer.
        EXPECT_TRUE(log().contains("getScheduleInfoResponse() [")) << c.xml;
        EXPECT_TRUE(log().contains("failed to parse dataSet")) << c.xml;
    }
}

}  // namespace
