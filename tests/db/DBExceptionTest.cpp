/*
 * Pins down what callers can read from an exception: what() gives its own message, while
 * getFullText() puts the detail text or the chained exceptions below it, one per line. The first
 * tests use plain exceptions, the later ones DBException, which also carries a code and the fields
 * name, val, type and row. Copying is part of the contract, because the table of expected texts
 * keeps its exceptions as DBException copies.
 */
#include "db/DBException.h"

#include <gtest/gtest.h>

TEST(ExceptionTest, DetailGoesIntoFullTextOnly) {
    Exception e("a", "b");
    EXPECT_STREQ("a", e.what());
    EXPECT_EQ("a\nb", e.getFullText());
}

TEST(ExceptionTest, ChainingAddsOneLinePerLevel) {
    // The inner full text "x\ny" is appended whole to "outer", so two chained levels give three
    // lines here.
    Exception inner("x", "y");
    Exception outer("outer", inner);
    EXPECT_STREQ("outer", outer.what());
    EXPECT_EQ("outer\nx\ny", outer.getFullText());
}

// Were TimeoutIOException derived from IOException, the inner handler would take it and set the
// flag. The outer handler shows that it is still an Exception.
TEST(ExceptionTest, TimeoutIsNotAnIOException) {
    bool caughtAsIO = false;
    try {
        try {
            throw TimeoutIOException("read timed out");
        } catch (const IOException&) {
            caughtAsIO = true;
        }
    } catch (const Exception& e) {
        EXPECT_STREQ("read timed out", e.what());
    }
    EXPECT_FALSE(caughtAsIO);
}

TEST(ExceptionTest, FixedPrefixes) {
    EXPECT_STREQ("Sync terminated: t", TermSyncEx("t").what());
    EXPECT_STREQ("Memory Allocation failed: m", MemoryAllocFailedEx("m").what());
    FilesIteratorFailedEx it("r", "/f", "n");
    EXPECT_STREQ("Files iterator failure: r", it.what());
    EXPECT_EQ("/f", it.getFolder());
    EXPECT_EQ("n", it.getName());
    MsgException full(1007, "out of space");
    EXPECT_EQ(1007, full.getCode());
}

TEST(DBExceptionTest, CopyKeepsFieldsButDropsChainAndRow) {
    NoSuchKeyEx inner("name", "abc");
    DBException outer("outer", inner);
    outer.setRow("4");
    EXPECT_EQ("outer\nNo object exists with the name abc", outer.getFullText());

    // The outer exception took name, val and code from the inner one, and the copy keeps them. The
    // chained text and the row do not survive, so the full text shrinks to "outer".
    DBException copy(outer);
    EXPECT_STREQ("outer", copy.what());
    EXPECT_EQ("outer", copy.getFullText());
    EXPECT_EQ("", copy.getRow());
    EXPECT_EQ("name", copy.getName());
    EXPECT_EQ("abc", copy.getVal());
    EXPECT_EQ(DBEX_NO_SUCH_KEY, copy.getExType());
}

TEST(DBExceptionTest, MessageOnlyIsGeneral) {
    DBException e("plain");
    EXPECT_EQ(DBEX_GENERAL, e.getExType());
    EXPECT_EQ("plain", e.getFullText());
}

struct DataSetExCase {
    const char* label;
    // Held by value, so each derived exception is sliced to DBException. Message, code and fields
    // must therefore live in the base class.
    DBException ex;
    const char* message;
    DBExTypes code;
    const char* name;
    const char* val;
    const char* type;
};

TEST(DBExceptionTest, DataSetExceptionTexts) {
    const DataSetExCase cases[] = {
        {"null", NullValueAccessEx(), "Null value access", DBEX_NULL_VALUE_ACCESS, "", "", ""},
        {"noattr", NoSuchAttributeEx("x"), "No such attribute x", DBEX_NO_SUCH_ATTRIBUTE, "x", "", ""},
        {"noattr-empty", NoSuchAttributeEx(""), "No such attribute ", DBEX_NO_SUCH_ATTRIBUTE, "", "", ""},
        {"invalid", InvalidAttributeEx("y"), "Invalid attribute y", DBEX_INVALID_ATTRIBUTE, "y", "", ""},
        {"nokey", NoSuchKeyEx("name", "abc"), "No object exists with the name abc", DBEX_NO_SUCH_KEY, "name", "abc", ""},
        {"index", IndexOutOfBoundEx(3, 3), "Index out of bound - index [3] bound [3]", DBEX_INDEX_OUT_OF_BOUND, "3", "", ""},
        {"index-neg", IndexOutOfBoundEx(-1, 0), "Index out of bound - index [-1] bound [0]", DBEX_INDEX_OUT_OF_BOUND, "-1", "", ""},
        {"mismatch2", TypeMismatchEx("val", "obj"), "Type mismatch - actual [val] expected [obj]", DBEX_TYPE_MISMATCH, "", "", "obj"},
        {"mismatch1", TypeMismatchEx("int"), "Invalid input - a int was expected", DBEX_TYPE_MISMATCH, "", "", "int"},
        {"dup", DuplicateElementEx("name", "abc"), "An object already exists with the same name (abc)", DBEX_DUPLICATE_ELEMENT, "name", "abc", ""},
    };
    // The index is reported through getName() and the bound appears in the message alone: for (3,
    // 3) the name is "3". A two-sided mismatch keeps just the expected type as a field.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_STREQ(c.message, c.ex.what());
        EXPECT_EQ(c.message, c.ex.getFullText());
        EXPECT_EQ(c.code, c.ex.getExType());
        EXPECT_EQ(c.name, c.ex.getName());
        EXPECT_EQ(c.val, c.ex.getVal());
        EXPECT_EQ(c.type, c.ex.getType());
        EXPECT_EQ("", c.ex.getRow());
    }
}
