// The main backup set: the union of the enabled sets of a list, pruned of
// entries that say what their parent says.
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include <string>

using namespace syncmoduletest;
using selection_tree::dir;
using selection_tree::leaf;
using selection_tree::rule;

namespace {

// Makes a backup set out of a tree, the rules as a list, and the function that joins them. The
// defaults give an enabled set without rules.
DataSet backupSet(DataSet tree, std::initializer_list<DataSet> rules = {}, const char* function = "",
                  bool enabled = true) {
    // Counts on across the tests of a run, so no two sets share a name: set1, set2 and so on.
    static int number = 0;
    DataSet set(DataSet::OBJ, "BackupSet");
    set.setAttribute("name", DataSet(("set" + std::to_string(++number)).c_str()));
    set.setAttribute("isEnabled", DataSet(enabled));
    set.setAttribute("directoryTree", tree);
    set.setAttribute("booleanFunction", DataSet(function));
    DataSet list(DataSet::LIST);
    for (const DataSet& r : rules) list.add(r);
    set.setAttribute("filterRules", list);
    return set;
}

// A rule with a UUID of its own, so that its copies count as the same rule.
DataSet sharedRule(const char* field, const char* right) {
    DataSet r = rule(field, "IsOperator", right);
    r.generateUUID();
    return r;
}

int count(DataSet list) {
    int n = 0;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) ++n;
    return n;
}

// The tree as text: name, + or - for inclusion, the rules in braces ("AND2"
// for a group of two), the children in brackets.
std::string shape(DataSet entry) {
    std::string out = std::string(entry.get("name").value("")) + (entry.get("isIncluded").boolValue() ? "+" : "-");
    // A list that is there but empty would show as {} and is thereby told from a missing one,
    // which shows nothing. The same goes for the brackets of the children.
    DataSet rules = SyncModule::memberOf(entry, "filterRules");
    if (rules != DataSet::NullDataSet) {
        out += "{";
        for (DataSet::Iterator it = rules.begin(); !it.atEnd(); ++it) {
            // A group is written by its size alone, a plain rule by the right side of its
            // operator, such as doc.
            if (std::string((*it).getClass()) == "operatorAnd")
                out += "AND" + std::to_string(count((*it).get("filterRules")));
            else
                out += (*it).get("operator/right").value("");
            out += ";";
        }
        out += "}";
    }
    DataSet children = SyncModule::memberOf(entry, "children");
    if (children != DataSet::NullDataSet) {
        out += "[";
        // The space after each child is part of the expected texts: one child gives [Users+ ].
        for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) out += shape(*it) + " ";
        out += "]";
    }
    return out;
}

class MainBackupSetTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        makeModule();
    }
    // Joins the sets into the main set and returns its tree as text, after checking the main set's
    // fixed name, comment and class.
    std::string mainTree(std::initializer_list<DataSet> sets) {
        DataSet list(DataSet::LIST, "name");
        for (const DataSet& s : sets) list.add(s);
        DataSet out;
        module->createMainBackupSet(out, list);
        EXPECT_STREQ("mainBackupSet", out.get("name").value());
        EXPECT_STREQ("Main backup set", out.get("comment").value());
        EXPECT_STREQ("BackupSet", out.getClass());
        return shape(out.get("directoryTree"));
    }
};

TEST_F(MainBackupSetTest, TheMainTreeIsTheUnionOfTheEnabledSets) {
    // Both rules are made once and used in several sets, so that a rule met again is known by its
    // UUID. In the OR case the second set's doc is such a repeat, and the result stays {doc;x;}.
    const DataSet fileType = sharedRule("FileType", "doc");
    const DataSet fileName = sharedRule("FileName", "x");
    // In the case that keeps a's own rule, one set selects a by x and the other the whole of Users
    // by doc. Users ends with doc, and a with x and doc, as it is reached through both sets. Since
    // a then differs from its parent, it stays in the tree.
    struct Case {
        const char* what;
        std::vector<DataSet> sets;
        const char* tree;
    } cases[] = {
        {"nothing selected", {}, "root-"},
        {"a disabled set adds nothing",
         {backupSet(dir("root", false, {leaf("Users", true)}), {}, "", false)},
         "root-"},
        {"Users without rules makes a below it redundant",
         {backupSet(dir("root", false, {dir("Users", false, {leaf("a", true)})}), {fileType}),
          backupSet(dir("root", false, {leaf("Users", true)}))},
         "root-[Users+ ]"},
        {"the same sets the other way round",
         {backupSet(dir("root", false, {leaf("Users", true)})),
          backupSet(dir("root", false, {dir("Users", false, {leaf("a", true)})}), {fileType})},
         "root-[Users+ ]"},
        {"Users with a rule keeps a's own rule",
         {backupSet(dir("root", false, {dir("Users", false, {leaf("a", true)})}), {fileName}),
          backupSet(dir("root", false, {leaf("Users", true)}), {fileType})},
         "root-[Users+{doc;}[a+{x;doc;} ] ]"},
        {"an AND set of two rules is one group",
         {backupSet(dir("root", false, {leaf("Users", true)}), {fileType, fileName}, "AND")},
         "root-[Users+{AND2;} ]"},
        {"an AND set of one rule adds the rule",
         {backupSet(dir("root", false, {leaf("Users", true)}), {fileType}, "AND")},
         "root-[Users+{doc;} ]"},
        {"other functions add each rule once",
         {backupSet(dir("root", false, {leaf("Users", true)}), {fileType, fileName}, "OR"),
          backupSet(dir("root", false, {leaf("Users", true)}), {fileType})},
         "root-[Users+{doc;x;} ]"},
        {"a folder a set does not include keeps another set's inclusion",
         {backupSet(dir("root", false, {leaf("Users", true)})),
          backupSet(dir("root", false, {dir("Users", false, {leaf("b", false)})}))},
         "root-[Users+ ]"},
        {"children like their parent go, others stay",
         {backupSet(dir("root", false, {dir("Users", true, {leaf("same", true), leaf("out", false)})}))},
         "root-[Users+[out- ] ]"},
        {"a whole root",
         {backupSet(dir("root", true, {leaf("Users", true)}))},
         "root+"},
    };
    // The two orders of the Users sets must give the same tree: with Users selected without a
    // rule, a is already covered and its entry with doc has nothing to add.
    for (const Case& c : cases) {
        DataSet list(DataSet::LIST, "name");
        for (const DataSet& s : c.sets) list.add(s);
        DataSet out;
        module->createMainBackupSet(out, list);
        EXPECT_EQ(c.tree, shape(out.get("directoryTree"))) << c.what;
    }
    EXPECT_EQ("root-", mainTree({}));
}

TEST_F(MainBackupSetTest, ANullListGivesTheBareMainSet) {
    DataSet out;
    module->createMainBackupSet(out, DataSet::NullDataSet);
    EXPECT_EQ("root-", shape(out.get("directoryTree")));
    EXPECT_TRUE(out.get("isEnabled").boolValue());
}

TEST_F(MainBackupSetTest, PruningRemovesChildrenLikeTheirParentAndEmptiedLists) {
    // The result needs the leaves to go first: b is like a and goes, which empties a's list; a is
    // then like the root and goes too. c stays although it is included like the root, as d below
    // it differs.
    DataSet tree = dir("root", true, {dir("a", true, {leaf("b", true)}), dir("c", true, {leaf("d", false)})});
    EXPECT_TRUE(module->removeUnneededElements(tree));
    EXPECT_EQ("root+[c+[d- ] ]", shape(tree));
    // A second pass finds nothing left to remove and says so by returning false.
    EXPECT_FALSE(module->removeUnneededElements(tree));
}

}  // namespace
