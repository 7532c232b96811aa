/*
 * Checks the pending changes a transaction keeps, without a database behind it: values go in
 * through addChange and are read back from changes, hasChanged, hasBeenReplaced or mergeChanges.
 * No kept change lies below another one. A change to a parent swallows those under it, and a
 * change under a pending parent is written into that parent's value. Paths are compared by whole
 * elements, so /config/backup is not a parent of /config/backupSets.
 */
#include "db/DBTransaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DataSet obj(const char* member, const char* value) {
    DataSet o(DataSet::OBJ);
    o.setAttribute(member, DataSet(value));
    return o;
}

// Keeps the order of changes, so the comparisons below check the order as well as the content.
std::vector<std::string> paths(const DBTransaction& tx) {
    std::vector<std::string> out;
    for (const auto& c : tx.changes) out.push_back(c.path);
    return out;
}

}  // namespace

// A parent takes the place of the first change it swallows: after a/x, b, a/y and then a, the list
// is a, b. A trailing slash does not make a different path, and unrelated paths stay in the order
// they were added.
TEST(DBTransaction, AddChangeKeepsNoChangeBelowAnother) {
    struct Case {
        std::vector<std::string> added;
        std::vector<std::string> expected;
    } cases[] = {
        {{"/config/a/x", "/config/a"}, {"/config/a"}},
        {{"/config/a/x", "/config/a/y", "/config/a"}, {"/config/a"}},
        {{"/config/a/x", "/config/b", "/config/a/y", "/config/a"}, {"/config/a", "/config/b"}},
        {{"/config/a", "/config/a/x"}, {"/config/a"}},
        {{"/config/a/", "/config/a"}, {"/config/a"}},
        {{"/config/backup", "/config/backupSets"}, {"/config/backup", "/config/backupSets"}},
        {{"/status/x", "/config/x"}, {"/status/x", "/config/x"}},
    };
    for (const Case& c : cases) {
        DBTransaction tx(false, "t", false);
        // The value is an object, so a later change below it has something to be placed in.
        for (const std::string& p : c.added) tx.addChange(p, obj("x", p.c_str()));
        EXPECT_EQ(paths(tx), c.expected) << c.added.back();
    }
}

TEST(DBTransaction, ChangeBelowAPendingChangeIsPlacedInsideIt) {
    DBTransaction tx(false, "", false);
    tx.addChange("/config/a", obj("y", "old-y"));
    tx.addChange("/config/a/x", DataSet("new-x"));
    // An ASSERT, because the lines below index the first change.
    ASSERT_EQ(tx.changes.size(), 1u);
    EXPECT_STREQ(tx.changes[0].data.get("x").value(), "new-x");
    EXPECT_STREQ(tx.changes[0].data.get("y").value(), "old-y");
}

// A pending change counts as a change for its own path, for paths below it and for its parents.
// Replaced is narrower: /config has changed because something inside it did, but it was not
// replaced as a whole.
TEST(DBTransaction, ChangedAndReplacedWorkOnWholeElements) {
    DBTransaction tx(false, "", false);
    tx.addChange("/config/backup", obj("x", "1"));
    struct Case {
        const char* path;
        bool changed;
        bool replaced;
    } cases[] = {
        {"/config/backup", true, true},
        {"/config/backup/x", true, true},
        {"/config", true, false},
        {"/config/backupSets", false, false},
        {"/status", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tx.hasChanged(c.path), c.changed) << c.path;
        EXPECT_EQ(tx.hasBeenReplaced(c.path), c.replaced) << c.path;
    }
}

TEST(DBTransaction, MergeChangesLaysPendingValuesOverTheStoredOne) {
    DBTransaction tx(false, "", false);
    tx.addChange("/config/a/x", DataSet("new-x"));
    tx.addChange("/config/b", obj("inner", "v"));

    DataSet stored(DataSet::OBJ);
    stored.setAttribute("a", obj("x", "old-x"));
    stored.setAttribute("keep", DataSet("k"));
    // mergeChanges writes into its second argument, so it works on a clone and the stored tree can
    // be compared afterwards.
    DataSet below = stored.clone();
    tx.mergeChanges("/config", below);
    EXPECT_STREQ(below.get("a/x").value(), "new-x");
    EXPECT_STREQ(below.get("b/inner").value(), "v");
    EXPECT_STREQ(below.get("keep").value(), "k");
    EXPECT_STREQ(stored.get("a/x").value(), "old-x") << "merging must not touch the stored tree";

    // Starts out null: when the path is that of a change, its value becomes the whole result.
    DataSet at;
    tx.mergeChanges("/config/b", at);
    EXPECT_STREQ(at.get("inner").value(), "v");

    // Here the change lies above the requested path, so the result is the matching part cut out of
    // its value.
    DataSet above;
    tx.mergeChanges("/config/b/inner", above);
    EXPECT_STREQ(above.value(), "v");
    above.setValue("changed");
    EXPECT_STREQ(tx.changes[1].data.get("inner").value(), "v") << "merge hands out copies";
}

TEST(DBTransaction, MergeBelowANullReplacementIsNull) {
    DBTransaction tx(false, "", false);
    tx.addChange("/config/a", DataSet());
    // Starts as an object to show that the merge overwrites it: once the parent is replaced by
    // null, nothing below it may survive.
    DataSet result(DataSet::OBJ);
    tx.mergeChanges("/config/a/x", result);
    EXPECT_TRUE(result == DataSet::NullDataSet);
}

TEST(DBTransaction, SetErrorFormats) {
    DBTransaction tx(true, "name", true);
    EXPECT_TRUE(tx.notifyAll);
    EXPECT_TRUE(tx.isImport);
    EXPECT_EQ(tx.session, nullptr);
    tx.setErrorFmt("port %d is taken by %s", 80, "httpd");
    EXPECT_EQ(tx.error, "port 80 is taken by httpd");
}
