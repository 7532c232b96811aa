/*
 * Runs configuration imports against a live database, then checks CSV export, the DataSet form of
 * exceptions and the event log entries. The fixture commits the label "current", and the import
 * file is the stored file with that one value replaced, so a difference in outcome comes from the
 * listener script or from deliberate damage to the file. An import is judged by its rc, its
 * problem list, the stored file, the live value and the logged code.
 */
#include "common/StringUtils.h"
#include "db/DBExceptions.h"
#include "db/DBLog.h"
#include "tests/db/SessionTestSupport.h"

#include <functional>

using sesstest::SessionFixture;

namespace {

class DBImportTest : public SessionFixture {
protected:
    // The base fixture has to be up before a session can be opened. A failed commit here is fatal,
    // and GoogleTest then skips the test body.
    void SetUp() override {
        SessionFixture::SetUp();
        auto s = session();
        s->set("/config/label", DataSet("current"));
        ASSERT_TRUE(s->commit()) << s->getError();
    }

    // The stored file with the label changed to "imported".
    std::string importText() {
        const std::string text = dbtest::readAll(dbFile());
        // If the label were stored in another form, the replacement would change nothing and the
        // import would silently carry the current value.
        EXPECT_NE(std::string::npos, text.find("<val>current</val>"));
        return StringUtils::replaceString(text, "<val>current</val>", "<val>imported</val>");
    }

    // The whole live /config as one string, so a before and after comparison also catches changes
    // outside the label.
    std::string liveConfig() { return DataSet::toXML(db->get("/config", nullptr, false, false)); }

    // Keeps the order of the list, so a test can compare the whole vector at once.
    static std::vector<std::string> problems(DataSet result) {
        std::vector<std::string> texts;
        DataSet list = result.getAttribute("problems");
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) texts.push_back((*it).value(""));
        return texts;
    }
};

// The imported value is verified first. If the listener refuses it, the current value decides:
// when that is accepted, the import goes on with it and reports rc 0 plus one problem; when that
// is refused too, the import aborts with rc 1. An apply that throws also gives rc 1, but without a
// problem text.
TEST_F(DBImportTest, ListenerRefusalsDecideBetweenKeepingAndAborting) {
    struct Case {
        const char* name;
        bool refuseImported, refuseCurrent, applyThrows;
        int rc;
        const char* problem;  // the one problem text, or null for none
        const char* label;    // live label afterwards
        int logCode;
    } cases[] = {
        {"accepted", false, false, false, 0, nullptr, "imported", 40007},
        {"refused, current kept", true, false, false, 0,
         "Validation of /config/label failed (bad label). Keeping current setting.", "current",
         40007},
        {"refused both ways", true, true, false, 1,
         "Import of /config/label failed (bad label). Aborting configuration import.", "current",
         40008},
        {"apply fails after the store", false, false, true, 1, nullptr, "current", 40008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dbtest::ScriptedListener listener("labels");
        listener.onVerify = [&c](DB*, DBTransaction* tx, const std::string&, DataSet data) {
            // A null data set is read as the empty string, which neither refusal flag matches, so
            // it is accepted.
            const std::string value = data == DataSet::NullDataSet ? "" : data.value("");
            if ((value == "imported" && c.refuseImported) || (value == "current" && c.refuseCurrent)) {
                // This text comes back in the parentheses of the expected problem messages.
                tx->setError("bad label");
                return false;
            }
            return true;
        };
        bool throwing = c.applyThrows;
        listener.onApply = [&throwing](DataSet data) {
            // Throws for the imported value alone, so applying "current" again after the failure
            // goes through.
            if (throwing && std::string(data.value("")) == "imported") throw Exception("apply broke");
        };
        db->registerListener("/config/label", listener, false);
        // Both snapshots are taken just before the import. The case that fails after the store
        // needs the file one to show that the stored file was put back.
        const std::string fileBefore = dbtest::readAll(dbFile());
        const std::string liveBefore = liveConfig();
        logger.entries.clear();
        mTemp.writeFile("import.xml", importText());

        DataSet result = db->import(mTemp / "import.xml", "admin");

        EXPECT_EQ(c.rc, result.getAttribute("rc").intValue());
        std::vector<std::string> expected;
        if (c.problem) expected.push_back(c.problem);
        // Compares the full list, so an extra problem fails the case as much as a missing one.
        EXPECT_EQ(expected, problems(result));
        EXPECT_STREQ(c.label, db->get("/config/label", nullptr, false, false).value());
        EXPECT_EQ(1, logger.count(c.logCode));
        if (c.rc != 0) {
            EXPECT_EQ(fileBefore, dbtest::readAll(dbFile()));
            EXPECT_EQ(liveBefore, liveConfig());
        } else {
            EXPECT_NE(std::string::npos, dbtest::readAll(dbFile()).find(c.label));
        }
        // Must come before the commit below: in the "refused both ways" case this listener would
        // refuse "current" there as well.
        db->unregisterListenerAll(listener);
        restart(false);
        auto s = session();
        // The accepted case leaves "imported" in the file, but importText() looks for "current",
        // so each round ends by writing it back.
        s->set("/config/label", DataSet("current"));
        ASSERT_TRUE(s->commit());
    }
}

TEST_F(DBImportTest, AFailedApplyLeavesListenersWithTheCurrentValue) {
    dbtest::ScriptedListener listener("labels");
    std::vector<std::string> applied;
    listener.onApply = [&applied](DataSet data) {
        // Recorded before the throw, so the failing call shows up in the list too.
        applied.push_back(data == DataSet::NullDataSet ? "" : data.value(""));
        if (applied.back() == "imported") throw Exception("apply broke");
    };
    db->registerListener("/config/label", listener, false);
    mTemp.writeFile("import.xml", importText());
    // Drops whatever was applied before the import, leaving the import's own calls for the
    // comparison.
    applied.clear();
    EXPECT_EQ(1, db->import(mTemp / "import.xml", "admin").getAttribute("rc").intValue());
    // The listener has already seen "imported" when it fails, so the import applies "current" to
    // it again; without that second call it would go on working with a value the database does not
    // hold.
    EXPECT_EQ((std::vector<std::string>{"imported", "current"}), applied);
    db->unregisterListenerAll(listener);
}

TEST_F(DBImportTest, UnreadableFilesAreRefusedWithoutTouchingAnything) {
    const struct {
        // The cases fail at successive points: opening the file, parsing it, and accepting the
        // root element.
        const char* name;
        const char* content;  // null: no file at all
    } cases[] = {{"missing", nullptr}, {"not XML", "<db"}, {"wrong root", "<cfg id=\"config\" firmware=\"1.0.0.0\"><obj/></cfg>"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = mTemp / "bad.xml";
        ::unlink(file.c_str());
        // The file of the round before was just unlinked, so a null content really means that no
        // file exists.
        if (c.content) mTemp.writeFile("bad.xml", c.content);
        logger.entries.clear();
        const std::string before = dbtest::readAll(dbFile());
        DataSet result = db->import(file, "admin");
        EXPECT_EQ(1, result.getAttribute("rc").intValue());
        EXPECT_EQ(1u, problems(result).size());
        // Such a file is refused without an event log entry, unlike an import stopped by a
        // listener, which logs 40008.
        EXPECT_TRUE(logger.entries.empty());
        EXPECT_EQ(before, dbtest::readAll(dbFile()));
        EXPECT_STREQ("current", db->get("/config/label", nullptr, false, false).value());
    }
}

TEST_F(DBImportTest, AValueWithANulByteIsRefusedWithItsReason) {
    // The NUL is written as a character reference, so the file itself has no zero byte and the
    // refusal concerns the decoded value.
    mTemp.writeFile("nul.xml", StringUtils::replaceString(importText(), "<val>imported</val>",
                                                          "<val>imp&#x0;orted</val>"));
    const std::string before = dbtest::readAll(dbFile());
    DataSet result = db->import(mTemp / "nul.xml", "admin");
    EXPECT_EQ(1, result.getAttribute("rc").intValue());
    const std::vector<std::string> texts = problems(result);
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("A value can not hold a NUL byte")) << texts[0];
    EXPECT_EQ(before, dbtest::readAll(dbFile()));
    EXPECT_STREQ("current", db->get("/config/label", nullptr, false, false).value());
}

TEST_F(DBImportTest, ExportGivesPlainOrColumnCSV) {
    auto s = session();
    s->add("/config/servers", obj({{"name", "alpha"}}));
    ASSERT_TRUE(s->commit());
    const std::string plain = db->exportCSV("/config/servers", nullptr, nullptr);
    std::vector<std::string> none;
    // An empty field list counts as no list and gives the plain form; at least one field switches
    // to columns.
    EXPECT_EQ(plain, db->exportCSV("/config/servers", nullptr, &none));
    std::vector<std::string> fields{"name"};
    const std::string columns = db->exportCSV("/config/servers", nullptr, &fields);
    EXPECT_NE(std::string::npos, columns.find("alpha"));
    EXPECT_EQ('\n', columns[0]) << columns;  // no titles: an empty header line
}

TEST(DBErrorReportTest, ReportsTravelBothWays) {
    DBException plain("boom");
    DataSet report = plain.toDataSet();
    // Just two attributes: fields that hold nothing are left out of the report.
    EXPECT_EQ(2, report.numAtrributes());
    DBException back(report);
    EXPECT_EQ("boom", back.getFullText());
    EXPECT_EQ(DBEX_GENERAL, back.getExType());

    // The outer exception has no key of its own; name, val and code come from the chained one and
    // must survive the trip through the DataSet together with both lines of text.
    DBException chained("outer", NoSuchKeyEx("name", "abc"));
    DBException full(chained.toDataSet());
    EXPECT_EQ("outer\nNo object exists with the name abc", full.getFullText());
    EXPECT_EQ(DBEX_NO_SUCH_KEY, full.getExType());
    EXPECT_EQ("name", full.getName());
    EXPECT_EQ("abc", full.getVal());

    // A report without a code is accepted and falls back to DBEX_GENERAL, while the empty object
    // further down makes the constructor throw.
    DataSet noCode(DataSet::OBJ);
    noCode.setAttribute("desc", DataSet("d"));
    noCode.setAttribute("row", DataSet("3"));
    DBException fromBare(noCode);
    EXPECT_EQ(DBEX_GENERAL, fromBare.getExType());
    EXPECT_EQ("3", fromBare.getRow());
    EXPECT_THROW(DBException(DataSet(DataSet::OBJ)), DBException);

    DataSet errors(DataSet::LIST);
    DBExceptions many(errors);
    // The element is added through the wrapper and counted in the original list, so both refer to
    // the same data and no copy is made.
    many.toDataSet().add(plain.toDataSet());
    EXPECT_TRUE(errors.listLenEquals(1));

    TypeMismatchEx atPath("/config/x", "val", "obj");
    EXPECT_STREQ("Type mismatch in /config/x - actual [val] expected [obj]", atPath.what());
    EXPECT_EQ(DBEX_TYPE_MISMATCH, atPath.getExType());
}

// A record with an empty required value is replaced by entry 30005, which names the class and the
// field. With both versions empty it names "current", the later one. The last argument is empty in
// several cases that still log their normal code, so it is not required.
TEST_F(DBImportTest, EventLogEntriesAndTheirMissingValueForm) {
    const struct {
        std::function<void()> write;
        int code;
        const char* details;
    } cases[] = {
        {[] { DBLogFirmwareChanged("6.0.0.1", "6.0.0.2", ""); }, 40001,
         "previous:6.0.0.1 current:6.0.0.2"},
        {[] { DBLogFirmwareChanged("", "6.0.0.2", ""); }, 30005, "Class:FirmwareChanged Field:previous"},
        // Like every record builder, the entry names the last empty value.
        {[] { DBLogFirmwareChanged("", "", ""); }, 30005, "Class:FirmwareChanged Field:current"},
        {[] { DBLogResetDB(""); }, 40002, ""},
        {[] { DBLogDBNotSaved(""); }, 40003, ""},
        {[] { DBLogResetField("a.b", "", ""); }, 30005, "Class:ResetField Field:problem"},
        {[] { DBLogRemoveField("a.b", ""); }, 40005, "field:a.b"},
        {[] { DBLogRemoveArrayElement("T", "bad", ""); }, 40006, "type:T problem:bad"},
        {[] { DBLogImportSucceeded("admin"); }, 40007, ""},
        {[] { DBLogImportFailed("admin"); }, 40008, ""},
    };
    for (const auto& c : cases) {
        logger.entries.clear();
        c.write();
        // Exactly one entry: 30005 stands in for the intended record and does not come on top of
        // it.
        ASSERT_EQ(1u, logger.entries.size());
        EXPECT_EQ(c.code, logger.entries[0].first);
        EXPECT_EQ(c.details, logger.entries[0].second);
    }
}

}  // namespace
