/*
 * Builds filter rules and file records as data sets and checks what a rule answers for a record.
 * The helpers make both sides: a rule names a class, a field and an operator object that holds the
 * right-hand value, and a record carries the field to compare. Most tests run tables of such pairs
 * in memory. One goes to disk, where matching also writes the size and date it found back into the
 * record.
 */
#include "libcloudBackup/backupSets/FilterRule.h"

#include "db/DBException.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A rule on one field of "File" records; right is a value, a list or an
// object (Between), already built.
DataSet makeRule(const char* field, const char* op, DataSet right, const char* className = "File") {
    DataSet rule(DataSet::OBJ, "FilterRule");
    rule.setAttribute("className", DataSet(className));
    rule.setAttribute("fieldName", DataSet(field));
    // The class name of this nested object selects the comparison; its "right" attribute is what
    // the record's value is compared with.
    DataSet oper(DataSet::OBJ, op);
    oper.setAttribute("right", right);
    rule.setAttribute("operator", oper);
    return rule;
}

// The record has this one field only, so a rule on another field finds nothing to read. The value
// is text even for sizes, which leaves the conversion to the rule.
DataSet makeRecord(const char* field, const char* value, const char* className = "File") {
    DataSet record(DataSet::OBJ, className);
    record.setAttribute(field, DataSet(value));
    return record;
}

DataSet textList(std::vector<const char*> items) {
    DataSet list(DataSet::LIST);
    for (const char* item : items) list.add(DataSet(item));
    return list;
}

// Both ends are texts like the record's own dates; the range leaves out the two days themselves.
DataSet between(const char* start, const char* end) {
    DataSet right(DataSet::OBJ, "DateRange");
    right.setAttribute("start", DataSet(start));
    right.setAttribute("end", DataSet(end));
    return right;
}

// All limits are strict: 1000 is neither less nor more than 1000, and a day is neither before nor
// after itself. An operator the rule does not know answers false instead of throwing.
TEST(FilterRuleTest, OperatorsCompareAsTheirKindSays) {
    struct Case {
        // Case is ignored by the is, begins, ends and one-of operators, but not by contains: "Tmp"
        // is not found in "a.tmp", while "REP" does begin "report.doc".
        const char* field;
        const char* op;
        // An empty text equals only an empty value, yet every value contains it. A null list has
        // no members, so nothing matches it.
        DataSet right;
        const char* value;
        bool expected;
    } cases[] = {
        {"FileType", "IsOperator", DataSet("JPG"), "jpg", true},
        {"FileType", "IsOperator", DataSet("JPG"), "jpeg", false},
        {"FileType", "IsOperator", DataSet(""), "", true},
        {"FileType", "IsOperator", DataSet(""), "a", false},
        {"FileName", "ContainsOperator", DataSet("Tmp"), "a.tmp", false},
        {"FileName", "ContainsOperator", DataSet("tmp"), "a.tmp", true},
        {"FileName", "ContainsOperator", DataSet(""), "x", true},
        {"FileName", "BeginsWithOperator", DataSet("REP"), "report.doc", true},
        {"FileName", "BeginsWithOperator", DataSet("report.docx"), "report.doc", false},
        {"FileName", "BeginsWithOperator", DataSet(""), "", true},
        {"FileName", "EndsWithOperator", DataSet(".DOC"), "report.doc", true},
        {"FileName", "EndsWithOperator", DataSet("xreport.doc"), "report.doc", false},
        {"FileName", "EndsWithOperator", DataSet(""), "", true},
        {"FileType", "IsOneOfOperator", textList({"mp3", "JPG"}), "jpg", true},
        {"FileType", "IsOneOfOperator", textList({"mp3", "JPG"}), "png", false},
        {"FileType", "IsOneOfOperator", DataSet::NullDataSet, "jpg", false},
        {"FileSize", "LessThanOperator", DataSet(1000), "1000", false},
        {"FileSize", "LessThanOperator", DataSet(1000), "999", true},
        {"FileSize", "MoreThanOperator", DataSet(1000), "1000", false},
        {"FileSize", "MoreThanOperator", DataSet(1000), "1001", true},
        {"LastModified", "BeforeOperator", DataSet("2020-01-15"), "2020-01-15", false},
        {"LastModified", "BeforeOperator", DataSet("2020-01-15"), "2020-01-14", true},
        {"LastModified", "AfterOperator", DataSet("2020-01-15"), "2020-01-15", false},
        {"LastModified", "AfterOperator", DataSet("2020-01-15"), "2020-01-16", true},
        {"LastModified", "BetweenOperator", between("2020-01-01", "2020-01-31"), "2020-01-01", false},
        {"LastModified", "BetweenOperator", between("2020-01-01", "2020-01-31"), "2020-01-31", false},
        {"LastModified", "BetweenOperator", between("2020-01-01", "2020-01-31"), "2020-01-15", true},
        {"FileName", "NoSuchOperator", DataSet("a"), "a", false},
    };
    for (const Case& c : cases) {
        const FilterRule rule(makeRule(c.field, c.op, c.right));
        EXPECT_EQ(rule.match(makeRecord(c.field, c.value)), c.expected) << c.op << " " << c.value;
    }
}

// In Berlin, 28 March 2021 lasts 23 hours, or 82800 seconds. Dividing the time between two
// midnights by 86400 would give 0 days there and make the 28th and 29th look like the same day.
TEST(FilterRuleTest, DaysCompareWholeAcrossDaylightSavingChanges) {
    // Set before the first rule is built, so rule and record dates are read in the same zone.
    const ScopedTimeZone zone(kBerlinZone);
    struct Case {
        const char* op;
        const char* right;
        const char* value;
        bool expected;
    } cases[] = {
        {"BeforeOperator", "2021-03-29", "2021-03-28", true},  // the 23-hour day
        {"AfterOperator", "2021-03-28", "2021-03-29", true},
        {"AfterOperator", "2021-10-31", "2021-10-31", false},  // the 25-hour day
        {"BeforeOperator", "2021-11-01", "2021-10-31", true},
    };
    for (const Case& c : cases) {
        const FilterRule rule(makeRule("LastModified", c.op, DataSet(c.right)));
        EXPECT_EQ(rule.match(makeRecord("LastModified", c.value)), c.expected) << c.op << " " << c.value;
    }
}

TEST(FilterRuleTest, RecordsOfAnotherClassOrNullFieldsNeverMatch) {
    const FilterRule rule(makeRule("FileType", "IsOperator", DataSet("jpg")));
    // The field and value would match; the class "Folder" alone makes the answer false.
    EXPECT_FALSE(rule.match(makeRecord("FileType", "jpg", "Folder")));
    DataSet record(DataSet::OBJ, "File");
    // A field that is present but null is no match, whereas a field missing from the record
    // altogether throws, as the last check shows.
    record.setAttribute("FileType", DataSet::NullDataSet);
    EXPECT_FALSE(rule.match(record));
    EXPECT_THROW(rule.match(makeRecord("FileName", "a.jpg")), NoSuchAttributeEx);
}

TEST(FilterRuleTest, NumbersThatAreNoNumbersThrow) {
    // The rule's own number is read in the constructor, so a bad one fails before any record is
    // seen. The record's number is read only when matching.
    EXPECT_THROW(FilterRule(makeRule("FileSize", "LessThanOperator", DataSet("many"))), TypeMismatchEx);
    const FilterRule rule(makeRule("FileSize", "MoreThanOperator", DataSet(1)));
    EXPECT_THROW(rule.match(makeRecord("FileSize", "big")), TypeMismatchEx);
}

TEST(FilterRuleTest, RuleWithoutOperatorObjectAnswersFalse) {
    DataSet rule(DataSet::OBJ, "FilterRule");
    rule.setAttribute("className", DataSet("File"));
    rule.setAttribute("fieldName", DataSet("FileName"));
    // Building such a rule does not throw; it just matches nothing, even though class and field
    // fit.
    EXPECT_FALSE(FilterRule(rule).match(makeRecord("FileName", "a")));
}

TEST(FilterRuleTest, QueryingTheFileSystemFillsSizeAndDate) {
    TempDir dir;
    // Sizes round down to whole KB: 1023 bytes give 0 and 4096 give 4. A missing file counts as 0
    // and so passes the "less than 2" rule.
    dir.writeFile("f", std::string(1023, 'x'));
    dir.writeFile("g", std::string(4096, 'x'));
    struct Case {
        std::string path;
        int sizeKB;
    } cases[] = {{dir / "f", 0}, {dir / "g", 4}, {dir / "missing", 0}};
    const FilterRule rule(makeRule("FileSize", "LessThanOperator", DataSet(2)));
    for (const Case& c : cases) {
        DataSet record(DataSet::OBJ, "File");
        record.setAttribute("PathName", DataSet(c.path.c_str()));
        // Far above the limit, so a rule that compared this value instead of the size on disk
        // would answer false for "f".
        record.setAttribute("FileSize", DataSet(999999));
        record.setAttribute("QueryThefilesystem", DataSet(true));
        EXPECT_EQ(rule.match(record), c.sizeKB < 2) << c.path;
        // Has to follow the match, which is what replaces 999999 with the size found.
        EXPECT_EQ(record.get("FileSize").intValue(), c.sizeKB) << c.path;
    }
    DataSet missing(DataSet::OBJ, "File");
    missing.setAttribute("PathName", DataSet((dir / "missing").c_str()));
    missing.setAttribute("FileSize", DataSet(1));
    missing.setAttribute("QueryThefilesystem", DataSet(true));
    // The answer does not matter here; the call is made for what it writes. The record had no
    // "LastModified" before, and a missing file gets the date of time zero.
    rule.match(missing);
    EXPECT_STREQ(missing.get("LastModified").value(), FilterRule::dateText(0).c_str());
}

TEST(FilterRuleTest, RulesVectorOwnsItsRules) {
    FilterRulesVec rules;
    rules.push_back(std::make_unique<FilterRule>(makeRule("FileType", "IsOperator", DataSet("jpg"))));
    DataSet ruleSet = makeRule("FileType", "IsOperator", DataSet("jpg"));
    // The data set holds a plain pointer while the vector owns the rule, so the vector must
    // outlive every use of it. The rule lives on the heap, so its address stays the same even if
    // the vector grows.
    ruleSet.setObject("filterObj", rules.back().get());
    EXPECT_EQ(ruleSet.getObject("filterObj"), rules.back().get());
}

}  // namespace
