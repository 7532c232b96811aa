// The backup settings as the module follows them: commits cleaned before
// they are stored, refused with their reason, and the effective schedule,
// throttling, trees and quota requests after them.
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/FileUtils.h"
#include "db/DBTransaction.h"
#include "libcloudBackup/backupSets/BackupUtils.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SourceTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>

using namespace syncmoduletest;
using selection_tree::dir;
using selection_tree::leaf;
using selection_tree::rule;

namespace {

// The child's folder: the policy it commits, and where it leaves its db.xml.
const char kChildFolder[] = "ZOVRA_BACKUPSETS_CHILD_FOLDER";
// Set together with the folder above by the parent test. The child takes this path as the folder
// of its "root" share, so both processes mean the same directories.
const char kChildShare[] = "ZOVRA_BACKUPSETS_CHILD_SHARE";

std::string selfExe() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is made from the returned length. A
    // failed call gives an empty string.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Counts the lines that begin with the given text; the rest of a line does not matter. A last line
// without a newline is counted too, and empty text gives 0.
int lineCount(const std::string& text, const std::string& start) {
    int count = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, start.size(), start) == 0) ++count;
        const size_t next = text.find('\n', at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return count;
}

DataSet backupSet(const char* name, DataSet tree, std::initializer_list<DataSet> rules = {}, bool enabled = true) {
    DataSet set(DataSet::OBJ, "BackupSet");
    set.setAttribute("name", DataSet(name));
    set.setAttribute("isEnabled", DataSet(enabled));
    // A null tree and an empty rule list are left out altogether, so such a set has no attribute
    // at all instead of an empty one.
    if (tree != DataSet::NullDataSet) set.setAttribute("directoryTree", tree);
    if (rules.size()) {
        DataSet list(DataSet::LIST);
        for (const DataSet& r : rules) list.add(r);
        set.setAttribute("filterRules", list);
    }
    return set;
}

DataSet setList(std::initializer_list<DataSet> sets) {
    // The list is keyed by name, which is what lets storedSet address a single set by a path
    // ending in its name.
    DataSet list(DataSet::LIST, "name");
    for (const DataSet& s : sets) list.add(s);
    return list;
}

DataSet isOneOf(std::initializer_list<const char*> values) {
    DataSet r = rule("FileType", "IsOneOfOperator", "");
    DataSet right(DataSet::LIST);
    for (const char* v : values) right.add(DataSet(v));
    // The rule is made with an empty text on the right and then gets its list in place. This works
    // because get returns the rule's own operator, so the change shows in r.
    r.get("operator").setAttribute("right", right);
    return r;
}

std::string values(DataSet list) {
    std::string out;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) out += std::string(out.empty() ? "" : ",") + (*it).value("");
    return out;
}

DataSet scheduleOf(const char* mode, int hours = 0, int minutes = 0) {
    DataSet s(DataSet::OBJ, "Schedule");
    s.setAttribute("mode", DataSet(mode));
    // Only the "interval" mode carries hours and minutes; for other modes both arguments are
    // ignored.
    if (std::string(mode) == "interval") {
        DataSet i(DataSet::OBJ, "IntervalSchedule");
        i.setAttribute("hours", DataSet(hours));
        i.setAttribute("minutes", DataSet(minutes));
        s.setAttribute("interval", i);
    }
    return s;
}

// Wraps a setting together with the flag that decides whether the device's value or the template's
// counts.
DataSet topic(const char* className, const char* member, DataSet value, bool override) {
    DataSet t(DataSet::OBJ, className);
    t.setAttribute("overrideTemplate", DataSet(override));
    t.setAttribute(member, value);
    return t;
}

DataSet throttling(int kbits) {
    DataSet t(DataSet::OBJ, "BackupThrottling");
    t.setAttribute("kbitsPerSecond", DataSet(kbits));
    return t;
}

// An entry of the tree by its names from the root, or null.
DataSet entryAt(DataSet tree, std::initializer_list<const char*> names) {
    // The names start below the given node, so its own name is not among them: for a share called
    // "root" the list begins with "root", meaning the share's entry.
    DataSet node = tree;
    for (const char* name : names) {
        DataSet children = SyncModule::memberOf(node, "children");
        if (children == DataSet::NullDataSet) return DataSet::NullDataSet;
        // Cleared before the search, so that a name not found ends as null instead of staying on
        // the parent.
        node = DataSet::NullDataSet;
        for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it)
            if (std::string((*it).get("name").value("")) == name) node = *it;
        if (node == DataSet::NullDataSet) return node;
    }
    return node;
}

// Any entry below node named name.
DataSet findEntry(DataSet node, const std::string& name) {
    // Goes depth first and returns the first entry found, looking into an entry's children before
    // its next sibling. The starting node itself is not compared.
    DataSet children = SyncModule::memberOf(node, "children");
    if (children == DataSet::NullDataSet) return DataSet::NullDataSet;
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        if (std::string((*it).get("name").value("")) == name) return *it;
        DataSet below = findEntry(*it, name);
        if (below != DataSet::NullDataSet) return below;
    }
    return DataSet::NullDataSet;
}

// A tree in one line: name[children...], included "+".
std::string treeText(DataSet node) {
    // A missing children list prints nothing after the name, while an empty one prints "[]".
    if (node == DataSet::NullDataSet) return "null";
    std::string text = node.get("name").value("");
    if (node.getBoolValueIfExist("isIncluded", false)) text += "+";
    DataSet children = SyncModule::memberOf(node, "children");
    if (children == DataSet::NullDataSet) return text;
    std::string inner;
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) inner += (inner.empty() ? "" : ",") + treeText(*it);
    return text + "[" + inner + "]";
}

DataSet storageFile(const char* path, const char* files, bool include, bool recursive) {
    DataSet entry(DataSet::OBJ);
    entry.setAttribute("path", DataSet(path));
    entry.setAttribute("files", DataSet(files));
    entry.setAttribute("include", DataSet(include));
    entry.setAttribute("recursive", DataSet(recursive));
    return entry;
}

class BackupSettingsListenerTest : public SyncModuleFixture {
protected:
    // The order counts: the base prepares the database object, the module is attached to it, and
    // only then is the database started, so the module is already there for the first
    // notification.
    void SetUp() override {
        SyncModuleFixture::SetUp();
        module = std::make_unique<ListeningModule>(database.db, true);
        startDatabase();
    }
    // Holds because SetUp puts a ListeningModule into the base fixture's pointer.
    ListeningModule& listening() { return static_cast<ListeningModule&>(*module); }

    // Commits value at path; the refusal text, empty when it was taken.
    std::string commit(const std::string& path, DataSet value) {
        // Every call is a transaction of its own, so its result tells about this one change. The
        // error text is read from the transaction, which therefore has to live until the return.
        std::unique_ptr<DBTransaction> tx = database.db->startTransaction("test");
        database.db->set(path, value, tx.get(), false, false);
        return database.db->commit(tx.get()) ? std::string() : tx->error;
    }
    // Writes the whole policy object, so sets from an earlier call in the same test are replaced,
    // not added to. A failed ASSERT leaves only this helper; the test that called it goes on.
    void setPolicy(DataSet includeSets, DataSet excludeSets = DataSet::NullDataSet) {
        DataSet policy(DataSet::OBJ, "BackupPolicy");
        policy.setAttribute("includeSets", includeSets);
        if (excludeSets != DataSet::NullDataSet) policy.setAttribute("excludeSets", excludeSets);
        ASSERT_EQ("", commit("/config/cloudbackup/backupPolicy", policy));
    }
    DataSet storedSet(const char* name) { return read(std::string("/config/cloudbackup/backupPolicy/includeSets/") + name); }
    void setTemplate(DataSet backup) {
        DataSet t(DataSet::OBJ, "ConfigTemplate");
        t.setAttribute("backup", backup);
        ASSERT_EQ("", commit("/config/template", t));
    }
    // Returned without being committed, so a test can still add to it, for example exclude sets,
    // before setTemplate stores it.
    DataSet templatePolicy(DataSet includeSets) {
        DataSet backup(DataSet::OBJ, "BackupTemplate");
        DataSet policy(DataSet::OBJ, "BackupPolicy");
        policy.setAttribute("includeSets", includeSets);
        backup.setAttribute("backupPolicy", policy);
        return backup;
    }
};

TEST_F(BackupSettingsListenerTest, ADisabledAllFileTypesSetIsCommittedEnabled) {
    // Both sets come in disabled, and only the one with this particular name is switched on.
    // "Docs" is the control that other sets keep their flag.
    setPolicy(setList({backupSet("All File Types", dir("root", true), {}, false), backupSet("Docs", dir("root", false), {}, false)}));
    EXPECT_TRUE(storedSet("All File Types").get("isEnabled").boolValue());
    EXPECT_FALSE(storedSet("Docs").get("isEnabled").boolValue());
}

TEST_F(BackupSettingsListenerTest, RepeatedIsOneOfValuesAreStoredOnceInOrderAndOthersKeepTheirs) {
    // The list b, a, b is stored as a, b: the repeat is gone and the values come out sorted. The
    // list b, a has no repeat and must keep its order, so sorting every list would fail the second
    // check.
    setPolicy(setList({backupSet("Repeats", dir("root", true), {isOneOf({"b", "a", "b"})}),
                       backupSet("Plain", dir("root", true), {isOneOf({"b", "a"})})}));
    EXPECT_EQ("a,b", values(read("/config/cloudbackup/backupPolicy/includeSets/Repeats/filterRules").get(0).get("operator/right")));
    EXPECT_EQ("b,a", values(read("/config/cloudbackup/backupPolicy/includeSets/Plain/filterRules").get(0).get("operator/right")));
    // The compiled rules of the module's trees never reach the stored file.
    EXPECT_EQ(std::string::npos, FileUtils::readAll(files / "db.xml").find("filterObj"));
}

TEST_F(BackupSettingsListenerTest, FoldersGoneFromDiskLeaveTheSetInTheSameCommit) {
    // Only share/kept/inner exists on disk. The entries "gone" and "emptied" in the tree below
    // have no folder behind them.
    ASSERT_EQ(0, mkdir((files / "share").c_str(), 0755));
    ASSERT_EQ(0, mkdir((files / "share/kept").c_str(), 0755));
    ASSERT_EQ(0, mkdir((files / "share/kept/inner").c_str(), 0755));
    listening().setShares({{"root", files / "share"}});
    DataSet tree = dir("root", false,
                       {dir("root", false,
                            {dir("kept", false, {leaf("inner", true), leaf("gone", true)}),
                             dir("emptied", false, {leaf("gone", true)})})});
    setPolicy(setList({backupSet("Docs", tree)}));
    DataSet stored = storedSet("Docs").get("directoryTree");
    EXPECT_NE(DataSet::NullDataSet, entryAt(stored, {"root", "kept", "inner"}));
    EXPECT_EQ(DataSet::NullDataSet, entryAt(stored, {"root", "kept", "gone"}));
    // The folder is missing and its only child entry is missing with it, so the whole branch goes,
    // not just the leaf.
    EXPECT_EQ(DataSet::NullDataSet, entryAt(stored, {"root", "emptied"}));

    // A share whose own folder is missing keeps every entry below it.
    listening().setShares({{"root", files / "unmounted"}});
    // The same kind of entry as "gone" above, but now the share's folder does not exist. A missing
    // folder then says nothing about whether its contents were deleted.
    setPolicy(setList({backupSet("Docs", dir("root", false, {dir("root", false, {leaf("gone", true)})}))}));
    EXPECT_NE(DataSet::NullDataSet, entryAt(storedSet("Docs").get("directoryTree"), {"root", "gone"}));
}

TEST_F(BackupSettingsListenerTest, ASharesEntryGoesWithItsShareButAnEmptyShareListKeepsEverySet) {
    // Just one share is known, and its folder exists. "Data" in the tree below therefore belongs
    // to no share.
    listening().setShares({{"root", files.path()}});
    DataSet tree = dir("root", false, {leaf("root", true), leaf("Data", true)});
    setPolicy(setList({backupSet("Docs", tree)}));
    EXPECT_EQ(DataSet::NullDataSet, entryAt(storedSet("Docs").get("directoryTree"), {"Data"}));
    // An empty list means that the shares are not known, not that all of them were removed. If it
    // were taken literally, each entry would go.
    listening().setShares({});
    setPolicy(setList({backupSet("Docs", dir("root", false, {leaf("root", true), leaf("Data", true)}))}));
    EXPECT_NE(DataSet::NullDataSet, entryAt(storedSet("Docs").get("directoryTree"), {"Data"}));
}

TEST_F(BackupSettingsListenerTest, AMissingFolderThatTheMountTableNamesIsKept) {
    ASSERT_EQ(0, mkdir((files / "share").c_str(), 0755));
    // The table names share/mnt as a mount point, although no such folder is created. "gone" is
    // missing in the same way but has no line here, so it shows the difference.
    files.writeFile("mounts", "server:/export " + (files / "share/mnt") + " nfs rw 0 0\n");
    // Set before the commit, because the entries are checked against the disk while the policy is
    // being committed.
    Paths::setOverride(PathId::MountTable, files / "mounts");
    listening().setShares({{"root", files / "share"}});
    setPolicy(setList({backupSet("Docs", dir("root", false, {dir("root", false, {leaf("mnt", true), leaf("gone", true)})}))}));
    DataSet stored = storedSet("Docs").get("directoryTree");
    EXPECT_NE(DataSet::NullDataSet, entryAt(stored, {"root", "mnt"}));
    EXPECT_EQ(DataSet::NullDataSet, entryAt(stored, {"root", "gone"}));
}

TEST_F(BackupSettingsListenerTest, TheTemplatesScheduleHoldsUnlessTheDeviceOverridesIt) {
    DataSet backup(DataSet::OBJ, "BackupTemplate");
    // The template says 2 hours and the device 5, so the number read back tells whose schedule is
    // in force.
    backup.setAttribute("scheduleTopic", topic("BackupScheduleTopic", "schedule", scheduleOf("interval", 2), false));
    setTemplate(backup);
    ASSERT_EQ("", commit("/config/cloudbackup/scheduleTopic",
                         topic("BackupScheduleTopic", "schedule", scheduleOf("interval", 5), false)));
    EXPECT_EQ(2, module->getScheduleSet().get("interval/hours").intValue());
    // Only the flag is changed. The 5 hours stored earlier, while the template still ruled, come
    // into force with it.
    ASSERT_EQ("", commit("/config/cloudbackup/scheduleTopic/overrideTemplate", DataSet(true)));
    EXPECT_EQ(5, module->getScheduleSet().get("interval/hours").intValue());
}

TEST_F(BackupSettingsListenerTest, TheUploadLimitIsTheKilobitsInWholeKilobytes) {
    // 1000 / 8 is 125, and 1001 / 8 is 125.125, cut down to 125. The second value must still
    // produce a call although the rounded limit is the same, so the comparison is not made on the
    // rounded figure.
    for (int kbits : {1000, 1001}) {
        // Emptied in each round, so the single call counted below belongs to this commit.
        listening().throttles.clear();
        DataSet t = topic("BackupThrottlingTopic", "throttling", throttling(kbits), true);
        ASSERT_EQ("", commit("/config/cloudbackup/throttlingTopic", t));
        ASSERT_EQ(1u, listening().throttles.size()) << kbits;
        EXPECT_EQ(0, listening().throttles[0].download);
        EXPECT_EQ(125, listening().throttles[0].upload) << kbits;
        EXPECT_FALSE(listening().throttles[0].windowed);
    }
    // The same limit again changes nothing.
    listening().throttles.clear();
    // An unrelated setting triggers a new round of notifications, which must not set the limit
    // again.
    ASSERT_EQ("", commit("/config/cloudbackup/isDisabled", DataSet(true)));
    EXPECT_TRUE(listening().throttles.empty());
}

TEST_F(BackupSettingsListenerTest, TheInitialNotificationAsksNoQuotaAndASetChangeAsksOne) {
    // SetUp has already started the database, so by now the first notification must have passed
    // without a quota run or a task.
    EXPECT_EQ(0, listening().quotaRuns);
    EXPECT_EQ(-1, manager().getTaskId());
    setPolicy(setList({backupSet("Docs", dir("root", false, {leaf("root", true)}))}));
    EXPECT_EQ(1, listening().quotaRuns);
    // This commit changes a setting but no backup set, so the count has to stay at 1.
    ASSERT_EQ("", commit("/config/cloudbackup/isDisabled", DataSet(true)));
    EXPECT_EQ(1, listening().quotaRuns);
}

TEST_F(BackupSettingsListenerTest, TemplateSetsFollowTheOwnSetsUnderTheirPrefixWithTheirDirectoriesAsTree) {
    selection_tree::RootOnly logicalFS;
    // Without a logical file system the template's directories would give only a bare root, and
    // the lookups below would find nothing.
    BackupUtils::instance()->setLogicalFS(&logicalFS);
    // The signed-in name decides the path: $PRIMARYUSER/Documents becomes root/home/bob/Documents.
    ASSERT_EQ("", commit("/config/agent/serverLogin/sessionUsername", DataSet("bob")));
    setPolicy(setList({backupSet("Own", dir("root", false, {leaf("Data", true)}))}));
    // Made without a tree on purpose. The set has only its directory list, from which the tree has
    // to be built.
    DataSet docs = backupSet("Docs", DataSet::NullDataSet);
    DataSet directories(DataSet::LIST);
    directories.add(DataSet("$PRIMARYUSER/Documents"));
    docs.setAttribute("templateDirectories", directories);
    setTemplate(templatePolicy(setList({docs})));

    // The call fills this vector with compiled rules and returns the policy that is in effect,
    // with the own sets first and the template's after them.
    FilterRulesVec rules;
    DataSet effective = module->createAllFilterRules(rules);
    DataSet sets = effective.get("includeSets");
    ASSERT_TRUE(sets.listLenEquals(2));
    EXPECT_STREQ("Own", sets.get(0).get("name").value());
    EXPECT_STREQ("Template - Docs", sets.get(1).get("name").value());
    // "$PRIMARYUSER" is the home of the signed-in user.
    EXPECT_NE(DataSet::NullDataSet, entryAt(sets.get(1).get("directoryTree"), {"root", "home", "bob", "Documents"}))
        << DataSet::toXML(sets.get(1).get("directoryTree"));
    DataSet documents = findEntry(sets.get(1).get("directoryTree"), "Documents");
    ASSERT_NE(DataSet::NullDataSet, documents);
    EXPECT_TRUE(documents.get("isIncluded").boolValue());
    EXPECT_TRUE(documents.get("isTemplate").boolValue());
    // The main tree carries the template's folder with its mark.
    DataSet inTree = findEntry(module->getIncludeTree(), "Documents");
    ASSERT_NE(DataSet::NullDataSet, inTree);
    EXPECT_TRUE(inTree.get("isTemplate").boolValue());

    // Removing the template leaves the trees until the settings change.
    const std::string before = DataSet::toXML(module->getIncludeTree());
    ASSERT_EQ("", commit("/config/template", DataSet::NullDataSet));
    EXPECT_EQ(before, DataSet::toXML(module->getIncludeTree()));
    // Takes the local file system out of the shared instance while it still exists.
    BackupUtils::instance()->setLogicalFS(nullptr);
}

TEST_F(BackupSettingsListenerTest, StorageFilesJoinTheTreesAsSetsOfTheirOwn) {
    selection_tree::RootOnly logicalFS;
    BackupUtils::instance()->setLogicalFS(&logicalFS);
    // No exclude sets of its own: the storage's exclusions must still be
    // only their folders, never the whole root.
    setPolicy(setList({backupSet("Own", dir("root", false, {dir("root", false, {leaf("home", true)})}),
                                 {rule("FileName", "IsOperator", "a")})}));
    DataSet files(DataSet::LIST);
    files.add(storageFile("/A", "x.db", true, true));
    files.add(storageFile("/B", "*.log", true, false));
    files.add(storageFile("/C", "cache", false, true));

    DataSet include = dir("root", false, {leaf("keep", true)});
    DataSet exclude = DataSet::NullDataSet;
    FilterRulesVec rules;
    // A missing list and an empty one are both treated as no storage files: the trees and the
    // rules are left exactly as they were, and the result is 0.
    for (DataSet none : {DataSet::NullDataSet, DataSet(DataSet::LIST)}) {
        EXPECT_EQ(0, module->mergeBackupSetsWithStorageFiles(include, exclude, none, rules, false));
        EXPECT_EQ("root[keep+]", treeText(include));
        EXPECT_EQ(DataSet::NullDataSet, exclude);
        EXPECT_TRUE(rules.empty());
    }

    // The whole configuration with the storage's sets; the given trees go.
    EXPECT_EQ(0, module->mergeBackupSetsWithStorageFiles(include, exclude, files, rules, false));
    // The entry "keep" is gone because the given tree was replaced. "home" comes from the
    // committed set, "A" holds both the file and its pattern for folders below, and "B" has only
    // the pattern, since that entry is not recursive.
    EXPECT_EQ("root[root[home+,A[*[x.db+],x.db+],B[*.log+]]]", treeText(include));
    // The first branch is the counterpart of the entry that is not recursive: log files in folders
    // below /B are excluded while those directly in it stay. The second is the entry with include
    // set to false.
    EXPECT_EQ("root[root[B[*[*.log+]],C[cache+]]]", treeText(exclude));
    EXPECT_EQ(1u, rules.size()) << "the own set's rule";
    EXPECT_TRUE(findEntry(include, "cache") == DataSet::NullDataSet);
    EXPECT_TRUE(findEntry(exclude, "cache").get("isTemplate").boolValue());

    // From empty sets: only the storage's sets, merged with the given tree.
    include = dir("root", false, {dir("root", false, {leaf("docs", true)}), leaf("D", true)});
    exclude = DataSet::NullDataSet;
    FilterRulesVec none;
    EXPECT_EQ(0, module->mergeBackupSetsWithStorageFiles(include, exclude, files, none, true));
    // Here the given entries survive: "docs" joins the storage's folders in the share, and "D"
    // stays beside the share. "home" is missing, as the committed sets are not used.
    EXPECT_EQ("root[root[A[*[x.db+],x.db+],B[*.log+],docs+],D+]", treeText(include));
    EXPECT_EQ("root[root[B[*[*.log+]],C[cache+]]]", treeText(exclude));
    // The own set's rule is not compiled in this mode, and the storage's sets bring none.
    EXPECT_TRUE(none.empty());
    BackupUtils::instance()->setLogicalFS(nullptr);
}

TEST_F(BackupSettingsListenerTest, WithoutATemplatePolicyOnlyTheOwnRulesAreCompiled) {
    setPolicy(setList({backupSet("Own", dir("root", true), {rule("FileName", "IsOperator", "a")})}));
    // A template object without a backup policy in it, which is a different case from having no
    // template.
    setTemplate(DataSet(DataSet::OBJ, "BackupTemplate"));
    FilterRulesVec rules;
    DataSet effective = module->createAllFilterRules(rules);
    EXPECT_EQ(1u, rules.size());
    DataSet compiled = effective.get("includeSets").get(0).get("filterRules").get(0);
    // Compares addresses: the rule in the returned policy refers to the very object in the vector,
    // not to a second compilation of the same rule.
    EXPECT_EQ(rules[0].get(), compiled.getObject("filterObj"));
}

// The "Template - " prefix appears where template sets follow own sets. With no exclude sets of
// the device's own, the name stays "Caches".
TEST_F(BackupSettingsListenerTest, WithoutOwnExcludeSetsTheTemplatesListKeepsItsNames) {
    setPolicy(setList({backupSet("Own", dir("root", true))}));
    DataSet backup = templatePolicy(setList({}));
    // Added through the object that get returns, which changes the policy inside backup. The
    // include list beside it stays empty, so the single compiled rule comes from here.
    backup.get("backupPolicy").setAttribute("excludeSets", setList({backupSet("Caches", dir("root", false), {rule("FileType", "IsOperator", "tmp")})}));
    setTemplate(backup);
    FilterRulesVec rules;
    DataSet effective = module->createAllFilterRules(rules);
    EXPECT_STREQ("Caches", effective.get("excludeSets").get(0).get("name").value());
    EXPECT_EQ(1u, rules.size());
}

TEST_F(BackupSettingsListenerTest, FoldersThatCannotBeReadKeepTheirEntriesInTheCommittedFile) {
    const std::string share = files / "share";
    ASSERT_EQ(0, mkdir(share.c_str(), 0755));
    ASSERT_EQ(0, mkdir((share + "/kept").c_str(), 0755));
    // The faulted folders are really gone: a look-up that escaped the fault
    // layer would read them as deleted and drop their entries.
    const std::map<int, std::string> faulted = {{EACCES, "eacces"}, {EIO, "eio"}, {ENOTCONN, "enotconn"}};
    // One line for each fault: the error number, a space and the full path. The hits file is
    // searched for the same beginning further down.
    std::string faults;
    for (const auto& f : faulted) faults += std::to_string(f.first) + " " + share + "/" + f.second + "\n";
    files.writeFile("faults", faults);
    ASSERT_EQ(0, mkdir((files / "child").c_str(), 0755));
    DataSet policy(DataSet::OBJ, "BackupPolicy");
    // Five entries: "kept" exists, three are to fail with an error, and "gone" is plainly missing.
    // Only the last may be dropped.
    policy.setAttribute("includeSets",
                        setList({backupSet("Docs", dir("root", false,
                                                       {dir("root", false,
                                                            {leaf("kept", true), leaf("eacces", true), leaf("eio", true),
                                                             leaf("enotconn", true), leaf("gone", true)})}))}));
    // The policy travels as a file, since the child is a separate process and shares no objects
    // with this one.
    files.writeFile("child/policy.xml", DataSet::toXML(policy));

    // A separate process is needed because LD_PRELOAD is read by the dynamic loader when a program
    // starts and cannot be applied to one already running.
    ChildProcess::Launch launch;
    // The child is this same test program, limited by the filter to the one case that does the
    // commit.
    launch.argv = {selfExe(), "--gtest_filter=BackupSettingsListenerTest.ChildCommitsThePolicy"};
    // The caller's options are kept and extended. AddressSanitizer by default refuses to start
    // when another library is loaded ahead of its runtime, which is what the preload does, so that
    // check is switched off.
    const char* asan = std::getenv("ASAN_OPTIONS");
    launch.setEnv = {{"LD_PRELOAD", builtPath(ZOVRA_FAULTFS_LIB)},
                     {"ZOVRA_FAULTFS_CONTROL", files / "faults"},
                     {"ZOVRA_FAULTFS_HITS", files / "hits"},
                     {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0"},
                     {kChildFolder, files / "child"},
                     {kChildShare, share}};
    launch.outputFile = files / "child.log";
    ChildProcess child(launch);
    // On failure the child's own output is shown, as its assertions are not visible in this
    // process.
    ASSERT_EQ(0, child.waitExit(180000)) << files.readFile("child.log");

    const std::string committed = files.readFile("child/db.xml");
    // Proves first that the policy was committed. Otherwise the check that "gone" is absent would
    // also pass on an empty configuration.
    ASSERT_NE(std::string::npos, committed.find("<val>Docs</val>")) << committed;
    EXPECT_NE(std::string::npos, committed.find("<val>kept</val>"));
    EXPECT_EQ(std::string::npos, committed.find("<val>gone</val>"));
    const std::string hits = files.readFile("hits");
    for (const auto& f : faulted) {
        EXPECT_NE(std::string::npos, committed.find("<val>" + f.second + "</val>")) << f.second;
        // An entry that survives proves little unless the look-up met the fault, so each faulted
        // folder must appear in the hits at least once.
        EXPECT_GT(lineCount(hits, std::to_string(f.first) + " " + share + "/" + f.second), 0) << hits;
    }
}

// The child's side of the case above: commits the parent's policy with the
// parent's share, and leaves the committed db.xml in the parent's folder.
TEST_F(BackupSettingsListenerTest, ChildCommitsThePolicy) {
    const char* folder = std::getenv(kChildFolder);
    // In an ordinary run the variables are not set, and the case is skipped instead of failing.
    if (!folder) GTEST_SKIP() << "run by FoldersThatCannotBeReadKeepTheirEntriesInTheCommittedFile only";
    listening().setShares({{"root", std::getenv(kChildShare)}});
    ASSERT_EQ("", commit("/config/cloudbackup/backupPolicy", DataSet::LoadFile(std::string(folder) + "/policy.xml")));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child exits and the parent reads the file.
    std::ofstream(std::string(folder) + "/db.xml") << FileUtils::readAll(files / "db.xml");
}

}  // namespace
