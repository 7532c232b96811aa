/*
 * Starts the database on hand-written versions of db/db.xml and checks what start-up makes of
 * them: the stored values, the log entries and the file's new text. The tests share the fixture's
 * temporary directory, logger and db pointer. To load another file, a test deletes the DB
 * instance, fetches the new one into db, attaches the logger again and calls start().
 */
#include "tests/support/DBTestSupport.h"

#include "db/PersistentDBEngine.h"

using dbtest::DBFixture;
using dbtest::readAll;

class PersistentEngine : public DBFixture {};

TEST_F(PersistentEngine, LoadCasesAtStartUp) {
    struct Case {
        const char* text;
        bool loads;      // false: reset to the template
        bool migrates;   // the file's version differs from the running one
    } cases[] = {
        {"<db id=\"config\" firmware=\"6.0.687.2\"><obj><att id=\"counter\"><val>7</val></att></obj></db>", true, false},
        {"<DB id=\"CONFIG\" firmware=\"6.0.687.2\"><obj><att id=\"counter\"><val>7</val></att></obj></DB>", true, false},
        {"<db id=\"config\" firmware=\"6.0\"><obj><att id=\"counter\"><val>7</val></att></obj></db>", true, true},
        {"<db id=\"config\" firmware=\"5.0.0.1\"><obj><att id=\"counter\"><val>7</val></att></obj></db>", true, true},
        {"<db id=\"config\"><obj/></db>", false, false},
        {"<db firmware=\"6.0.687.2\"><obj/></db>", false, false},
        {"<db id=\"other\" firmware=\"6.0.687.2\"><obj/></db>", false, false},
        {"<config id=\"config\" firmware=\"6.0.687.2\"><obj/></config>", false, false},
        {"<db id=\"config\" firmware=\"6.0.687.2\"><obj><obj/></obj></db>", false, false},
        {"<db id=\"config\" firmware=\"6.0.687.2\"></db>", false, false},
        {"not xml at all", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        mTemp.writeFile("db/db.xml", c.text);
        // The logger outlives each row's database, so without this the counts would add up over
        // the rows.
        logger.entries.clear();
        start();
        EXPECT_EQ(logger.count(40002), c.loads ? 0 : 1);
        EXPECT_EQ(logger.count(40001), c.migrates ? 1 : 0);
        EXPECT_EQ(db->get("/config/counter", nullptr, false, false).intValue(0), c.loads ? 7 : 0);
        EXPECT_NE(readAll(dbFile()).find("firmware=\"6.0.687.2\""), std::string::npos);
        // The next row's file is read only by a fresh instance, and db would dangle if it were not
        // fetched again.
        delete DB::instance();
        db = DB::instance();
        db->setGenericLogger(&logger);
    }
}

TEST_F(PersistentEngine, SameVersionAndCleanTreeIsNotRewritten) {
    start();
    const std::string stored = readAll(dbFile());
    delete DB::instance();
    db = DB::instance();
    mTemp.writeFile("db/db.xml.journal", "leftover of an interrupted store");
    // A file stamped with an old modification time shows whether start-up rewrote it.
    ASSERT_EQ(truncate(dbFile().c_str(), static_cast<off_t>(stored.size())), 0);
    // The pair holds access and modification time, both 1000 seconds after the epoch. They are set
    // after the truncate, which may itself touch the modification time.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dbFile().c_str(), old, 0), 0);
    start();
    struct stat st;
    ASSERT_EQ(stat(dbFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
    ASSERT_TRUE(commitSet("/config/counter", DataSet(3)));
    // The leftover text must neither stay in the journal nor be mixed with the new store.
    EXPECT_EQ(readAll(dbFile() + ".journal"), "") << "the store replaced the leftover";
}

TEST_F(PersistentEngine, KeepsOtherNodesOfTheFile) {
    mTemp.writeFile("db/db.xml",
                    "<?xml version=\"1.0\" ?><!-- kept --><db id=\"config\" firmware=\"6.0.687.2\" "
                    "extra=\"e\"><obj/><!-- inner --></db>");
    start();
    // A start at the same version leaves the file alone, so only this commit makes the engine
    // write it. Without it the checks would just read back the input.
    ASSERT_TRUE(commitSet("/config/counter", DataSet(3)));
    const std::string text = readAll(dbFile());
    for (const char* part : {"<!-- kept -->", "<!-- inner -->", "extra=\"e\"", "<?xml"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // Being present is not enough: a comment from before the root element has to stay before it.
    EXPECT_LT(text.find("<!-- kept -->"), text.find("<db "));
}

TEST_F(PersistentEngine, WhitespaceAndSectionValuesSurviveARestart) {
    const std::string stored =
        "<db id=\"config\" firmware=\"6.0.687.2\"><obj><att id=\"agent\"><obj class=\"Agent\">"
        "<att id=\"name\"><val><![CDATA[old]]></val></att></obj></att></obj></db>";
    // An XML reader may drop or normalise blank text, and "]]>" is the mark that ends a CDATA
    // section, so "a]]>b" cannot go into a single section as it is.
    for (const char* value : {"   ", "\t\r\n ", " ", "a]]>b", " padded "}) {
        SCOPED_TRACE(std::string("[") + value + "]");
        mTemp.writeFile("db/db.xml", stored);
        start();
        ASSERT_TRUE(commitSet("/config/agent/name", DataSet(value)));
        delete DB::instance();
        db = DB::instance();
        db->setGenericLogger(&logger);
        // Only the second start counts here, the one that reads the file the commit wrote.
        logger.entries.clear();
        start();
        // A file that could not be read back would be reset to the template, which logs 40002.
        EXPECT_EQ(0, logger.count(40002)) << readAll(dbFile());
        EXPECT_STREQ(value, db->get("/config/agent/name", nullptr, false, false).value(""))
            << readAll(dbFile());
        delete DB::instance();
        db = DB::instance();
        db->setGenericLogger(&logger);
    }
}

TEST_F(PersistentEngine, ImportRefusesABadFileInsteadOfRepairing) {
    mTemp.writeFile("upload.xml", "<db id=\"config\"><obj/></db>");
    try {
        // The same missing version makes a normal start reset the file and log 40002. This
        // construction must throw instead and leave both the log and the uploaded file as they
        // were.
        PersistentDBEngine engine(db, "config", mTemp / "upload.xml", kVersion, nullptr, false);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration file: Missing firmware version");
    }
    EXPECT_EQ(logger.count(40002), 0);
    EXPECT_EQ(readAll(mTemp / "upload.xml"), "<db id=\"config\"><obj/></db>");
}
