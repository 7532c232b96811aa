// The module's shares and volumes: backup sets that follow renamed,
// vanished and nested shares, a vanished volume, name look-ups, the texts
// of unavailable shares and paths turned into selection trees.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "tests/support/DataSetText.h"

#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace syncmoduletest;

namespace {

// One failed item as the run's progress record receives it.
struct FailedItem {
    std::string snapshot, name, path, message;
    eRSSyncStatus status;
};

// ShareModule hands this recorder out through getSyncProgCallback, so the tests can read which
// items the module reported as failed. Items pile up over calls until a test clears the vector.
class RecordingProgress : public SyncProgCallback {
public:
    void fileEnded(const std::string& snapshot, const std::string& name, const std::string& path, const tDateTime&,
                   eRSSyncStatus status, const std::string& message, const FileSyncStatistics&,
                   const bool&) override {
        // The braces fill FailedItem in the order its members are declared, not in the order of
        // the parameters: message comes before status here. Four of the five values are strings,
        // so a swapped pair would still compile.
        items.push_back({snapshot, name, path, message, status});
    }
    std::vector<FailedItem> items;
};

// Shares nested in others, by name: nested share -> parent share.
class NestingFS : public BackupFSHelper {
public:
    DataSet getSeedingTargetVolumes() override { return DataSet::NullDataSet; }
    // The parent is written only when the share is found, so the caller's string stays as it was
    // on false. The look-up is exact in letter case, and the parent need not be a reported share,
    // which the nesting test uses.
    bool getIsNestedShare(const std::string& share, DB*, std::string& parent, CloudTransaction*) override {
        auto found = nested.find(share);
        if (found == nested.end()) return false;
        parent = found->second;
        return true;
    }
    std::map<std::string, std::string> nested;
};

// The real module logic runs underneath. The overrides log stops and starts, swap in a recording
// progress callback, let a test dictate the configured shares, and probe the share map's lock
// while settings are applied.
class ShareModule : public TestSyncModule {
public:
    ShareModule(DB* db, BackupFSHelper* fs) : TestSyncModule(db, true, fs) {}
    void stop(const std::string& reason) override {
        // Logged before forwarding, so the entries stand in the order in which the calls were
        // entered, even if the base call were to lead to another logged one.
        calls.push_back("stop " + reason);
        TestSyncModule::stop(reason);
    }
    void start() override {
        calls.push_back("start");
        TestSyncModule::start();
    }
    SyncProgCallback* getSyncProgCallback() override { return &progress; }
    std::vector<std::string> getConfiguredShares() override {
        // An empty list means "not overridden" and falls through to the real look-up in the stored
        // settings. A test can therefore not use this member to pretend that no share is
        // configured.
        return configured.empty() ? TestSyncModule::getConfiguredShares() : configured;
    }
    // A settings listener may end a run, whose thread takes the share map:
    // whether another thread could take it while the listener runs.
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet value) override {
        // The probe has to run on another thread: the mutex is recursive, so the thread that
        // already holds it would simply get it again. Trying instead of waiting keeps a held lock
        // from deadlocking the test, and get() waits for the answer, so the vector is only touched
        // by the calling thread.
        if (probeShareMap)
            shareMapFreeInListener.push_back(std::async(std::launch::async, [this] {
                                                 std::unique_lock<std::recursive_mutex> lock(getShareMapLock(),
                                                                                             std::try_to_lock);
                                                 // The lock is given back when the lambda returns,
                                                 // before the real apply runs.
                                                 return lock.owns_lock();
                                             }).get());
        TestSyncModule::apply(db, tx, path, value);
    }

    bool probeShareMap = false;
    std::vector<bool> shareMapFreeInListener;
    std::vector<std::string> calls;
    RecordingProgress progress;
    std::vector<std::string> configured;
};

class SyncModuleSharesTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        auto made = std::make_unique<ShareModule>(database.db, &fs);
        // The plain pointer is taken before ownership moves to the fixture's module. Both names
        // then mean the same object, with shares giving access to the members that only
        // ShareModule has.
        shares = made.get();
        module = std::move(made);
        module->schedule = database.db->construct("Schedule");
        startDatabase();
    }

    // A share list element; uuid empty: a new one.
    static DataSet shareElement(const std::string& name, const std::string& uuid = "",
                                const std::string& directory = "") {
        DataSet element(DataSet::OBJ);
        element.setAttribute("name", DataSet(name.c_str()));
        if (!directory.empty()) element.setAttribute("directory", DataSet(directory.c_str()));
        if (!uuid.empty()) element.changeUUID(uuid.c_str());
        return element;
    }
    static DataSet shareList(const std::vector<DataSet>& elements) {
        DataSet list(DataSet::LIST, "name");
        for (const DataSet& element : elements) list.add(element);
        return list;
    }
    // Maps with one share per name, each on a volume of its own name.
    void report(const std::vector<std::string>& names, DataSet list) {
        // The volume follows from the name, so "a" becomes /shares/a on /vol/a. Leaving a name out
        // of a later report drops its volume along with the share, and a new name brings a new
        // path and volume too.
        ShareMap shareMap;
        VolumeMap volumes;
        for (const std::string& name : names) {
            shareMap[name] = ShareData{"/shares/" + name, "/vol/" + name};
            volumes["/vol/" + name] = "/vol/" + name;
        }
        module->updateLogicalFileSystem(volumes, shareMap, list, true);
    }
    // These elements carry no fixed UUID, so a rename cannot be followed from one such report to
    // the next. Tests about renames pass their own list with UUIDs.
    void report(const std::vector<std::string>& names) {
        std::vector<DataSet> elements;
        for (const std::string& name : names) elements.push_back(shareElement(name));
        report(names, shareList(elements));
    }

    // A folder entry; children "-": none.
    static DataSet entry(const std::string& name, bool included, std::vector<DataSet> children = {}) {
        DataSet node(DataSet::OBJ, "DirEntry");
        node.setAttribute("name", DataSet(name.c_str()));
        node.setAttribute("isIncluded", DataSet(included));
        // Without children the attribute is left out altogether instead of being set to an empty
        // list. treeText tells the two apart: "a" against "a[]".
        if (!children.empty()) {
            DataSet list(DataSet::LIST, "name", nullptr, true);
            for (const DataSet& child : children) list.add(child);
            node.setAttribute("children", list);
        }
        return node;
    }
    // Stores include sets, each a name and the share entries of its tree.
    void storeSets(const std::vector<std::pair<std::string, std::vector<DataSet>>>& sets) {
        DataSet settings = database.db->constructFromPath("/config/cloudbackup");
        DataSet policy = database.db->construct("BackupPolicy");
        DataSet list(DataSet::LIST, "name");
        for (const auto& set : sets) {
            DataSet item = database.db->construct("IncludeSet");
            item.setAttribute("name", DataSet(set.first.c_str()));
            // The given share entries hang below a root entry that is itself not included, so the
            // shares are the first level under root.
            item.setAttribute("directoryTree", entry("root", false, set.second));
            list.add(item);
        }
        policy.setAttribute("includeSets", list);
        settings.setAttribute("backupPolicy", policy);
        // A fatal assertion in a helper leaves only the helper. The calling test is marked as
        // failed but goes on.
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", settings));
    }
    // Each stored set's tree in one line: name[children...], included "+".
    std::string storedSets() {
        // The sets are read back from the database, not from the module, so the text shows what
        // was really stored. Two sets give, for example, "one:root[a+] two:root".
        std::string text;
        DataSet sets = read("/config/cloudbackup/backupPolicy/includeSets");
        for (DataSet::Iterator it = sets.begin(); !it.atEnd(); ++it) {
            if (!text.empty()) text += " ";
            text += std::string((*it).get("name").value()) + ":" + treeText((*it).get("directoryTree"));
        }
        return text;
    }
    // Recursive, depth first, with siblings in list order, so comparisons also check the order. An
    // entry Data that is not included and holds an included docs becomes "Data[docs+]".
    static std::string treeText(DataSet node) {
        std::string text = node.get("name").value("");
        if (node.getAttributeNoThrow("isIncluded").boolValue(false)) text += "+";
        DataSet children = node.getAttributeNoThrow("children");
        if (children == DataSet::NullDataSet) return text;
        text += "[";
        bool first = true;
        for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
            if (!first) text += ",";
            first = false;
            text += treeText(*it);
        }
        return text + "]";
    }

    NestingFS fs;
    ShareModule* shares = nullptr;
};

// Only the UUID links Data to Work, since name, path and volume all change between the reports.
// The selection below the share, docs, must survive the rename, and Other must keep its place in
// the second set.
TEST_F(SyncModuleSharesTest, AShareRenamedUnderItsUUIDIsRenamedInEverySetAndStored) {
    report({"Data", "Other"}, shareList({shareElement("Data", "uuid-data"), shareElement("Other", "uuid-other")}));
    storeSets({{"docs", {entry("Data", false, {entry("docs", true)})}},
               {"both", {entry("Data", true), entry("Other", true)}}});
    report({"Work", "Other"}, shareList({shareElement("Work", "uuid-data"), shareElement("Other", "uuid-other")}));
    EXPECT_EQ("docs:root[Work[docs+]] both:root[Work+,Other+]", storedSets());
}

// Set "one" loses b and keeps a. In set "two" the entry for b goes together with the x selected
// below it, although b itself was not included.
TEST_F(SyncModuleSharesTest, AVanishedShareLeavesEverySet) {
    report({"a", "b"});
    storeSets({{"one", {entry("a", true), entry("b", true)}}, {"two", {entry("b", false, {entry("x", true)})}}});
    report({"a"});
    EXPECT_EQ("one:root[a+] two:root", storedSets()) << "an emptied children list goes";
}

TEST_F(SyncModuleSharesTest, TheRewrittenSetsReachTheSettingsListenersWithTheShareMapFree) {
    report({"a", "b"});
    storeSets({{"one", {entry("a", true), entry("b", true)}}});
    // Switched on only after the sets are stored, so the first report and the set-up's own write
    // leave no entries. What is recorded comes from the second report.
    shares->probeShareMap = true;
    report({"a"});
    ASSERT_EQ("one:root[a+]", storedSets());
    // The loop below would pass on an empty vector, so this makes sure that at least one probe
    // ran.
    ASSERT_FALSE(shares->shareMapFreeInListener.empty()) << "the rewrite reached no listener";
    for (bool free : shares->shareMapFreeInListener) EXPECT_TRUE(free);
}

// The counterpart of the rename test: the same change from Data to Work, but under another UUID.
// The old entry goes, and Work is not put in its place.
TEST_F(SyncModuleSharesTest, ANewNameUnderAnUnknownUUIDIsAVanishedShare) {
    report({"Data"}, shareList({shareElement("Data", "uuid-data")}));
    storeSets({{"one", {entry("Data", true)}}});
    report({"Work"}, shareList({shareElement("Work", "uuid-other")}));
    EXPECT_EQ("one:root", storedSets());
}

TEST_F(SyncModuleSharesTest, AnEmptyShareListChangesNoSet) {
    report({"a"});
    storeSets({{"one", {entry("a", true)}}});
    // No shares at all must not be read as every share having vanished, or one empty report would
    // wipe the selections. The null list below has to behave the same way.
    report({}, shareList({}));
    EXPECT_EQ("one:root[a+]", storedSets());
    module->updateLogicalFileSystem(VolumeMap(), ShareMap(), DataSet::NullDataSet, true);
    EXPECT_EQ("one:root[a+]", storedSets());
}

TEST_F(SyncModuleSharesTest, SetsWithoutChangesAreNotStoredAgain) {
    report({"a"});
    storeSets({{"one", {entry("a", true)}}});
    // The XML of the whole policy is compared because treeText shows only names, inclusion and
    // children, and would miss a change in anything else.
    const std::string before = DataSet::toXML(read("/config/cloudbackup/backupPolicy"));
    report({"a"});
    EXPECT_EQ(before, DataSet::toXML(read("/config/cloudbackup/backupPolicy")));
}

TEST_F(SyncModuleSharesTest, ANestedShareMovesBelowItsParent) {
    fs.nested["inner"] = "outer";
    fs.nested["lost"] = "gone";
    report({"outer", "inner", "lost"}, shareList({shareElement("outer", "", "/data"),
                                                  shareElement("inner", "", "/data/x/inner"),
                                                  shareElement("lost", "", "/data/lost")}));
    // The sets are stored after the first report, so the second one, with the same shares, has to
    // do the moving. The move does not depend on a change in the share list.
    storeSets({{"one", {entry("inner", false, {entry("docs", true)}), entry("lost", true)}}});
    report({"outer", "inner", "lost"}, shareList({shareElement("outer", "", "/data"),
                                                  shareElement("inner", "", "/data/x/inner"),
                                                  shareElement("lost", "", "/data/lost")}));
    // inner lies at /data/x/inner and its parent outer at /data, so the remaining path x/inner
    // gives an entry x between them. The docs selection moves along. outer was not in the set
    // before and is added behind lost, which stays at the top level.
    EXPECT_EQ("one:root[lost+,outer[x[inner[docs+]]]]", storedSets())
        << "a nested share whose parent is unknown stays";

    ShareMap withoutNested;
    ShareMap all;
    for (const char* name : {"outer", "inner", "plain"}) all[name] = ShareData{name, name};
    // The second map is the output. inner is dropped because it has a parent; outer and plain have
    // none and stay, which makes two.
    module->createSharesMapWithoutNestedShares(all, withoutNested);
    EXPECT_EQ(2u, withoutNested.size());
    EXPECT_EQ(0u, withoutNested.count("inner"));
}

TEST_F(SyncModuleSharesTest, VolumesDifferingInCaseAreOneAndAVanishedVolumeRestartsTheModule) {
    ShareMap none;
    module->updateLogicalFileSystem({{"/Vol", "/Vol"}, {"/Other", "/Other"}}, none, shareList({}), true);
    module->updateLogicalFileSystem({{"/vol", "/vol"}, {"/OTHER", "/OTHER"}}, none, shareList({}), true);
    EXPECT_TRUE(shares->calls.empty());
    module->updateLogicalFileSystem({{"/vol", "/vol"}}, none, shareList({}), true);
    // The whole vector is compared, so there must be exactly one stop followed by one start. The
    // earlier change of letter case alone must have caused neither.
    EXPECT_EQ((std::vector<std::string>{"stop Storage status changed", "start"}), shares->calls);
    // The answer has the spelling of the latest report, neither that of the query nor the first
    // reported "/Vol". A volume that is gone gives an empty string.
    EXPECT_EQ("/vol", module->logicalFileSystemGetVolPath("/VOL"));
    EXPECT_EQ("", module->logicalFileSystemGetVolPath("/other"));
}

TEST_F(SyncModuleSharesTest, LookUpsIgnoreLetterCase) {
    report({"Data"});
    DataSet info = module->logicalFileSystemGetShareInfo("DATA");
    ASSERT_NE(DataSet::NullDataSet, info);
    EXPECT_STREQ("/shares/Data", info.get("sharePath").value());
    EXPECT_STREQ("/vol/Data", info.get("volName").value());
    EXPECT_EQ(DataSet::NullDataSet, module->logicalFileSystemGetShareInfo("Other"));
    EXPECT_EQ("/vol/Data", module->logicalFileSystemGetVolPath("/VOL/data"));

    // From here on the backup maps are separate from the live ones: the report of Work replaces
    // the live share, while the copy still finds Data. The changed letter case in the counts shows
    // that the maps' keys ignore case.
    module->copyBackupMaps();
    EXPECT_EQ(1u, module->getBackupSharesMap().count("data"));
    report({"Work"});
    EXPECT_EQ(1u, module->getBackupSharesMap().count("Data")) << "a run keeps the maps it started with";
    module->updateBackupMaps({{"v", "v"}}, {{"x", ShareData{"/x", "v"}}}, shareList({shareElement("x")}));
    EXPECT_EQ(1u, module->getBackupSharesMap().count("X"));
    EXPECT_EQ(1u, module->getBackupVolumesMap().count("V"));
}

TEST_F(SyncModuleSharesTest, UnavailableSharesEndTheRunWithSkippedItems) {
    struct Case {
        std::vector<std::string> configured;
        std::vector<std::string> present;
        std::vector<std::string> skipped;  // reported by the transaction
        const char* text;
        int status;
        const char* items;
    };
    // The text and the items must name the configured shares that are not present, followed by
    // those the transaction skipped. In the third row "A" matches the present "a", so nothing is
    // missing. In the fifth, a is present and only c, which is not even configured, is named.
    const Case cases[] = {
        {{"a"}, {}, {}, "Share a was unavailable", 4, "a"},
        {{"a", "b"}, {}, {}, "Shares a,b were unavailable", 4, "a,b"},
        {{"A", "b"}, {"a", "b"}, {}, "unchanged", 0, ""},
        {{"a"}, {}, {"c"}, "Shares a,c were unavailable", 4, "a,c"},
        {{"a"}, {"a"}, {"c"}, "Share c was unavailable", 4, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        report(c.present);
        shares->configured = c.configured;
        // The recorder is shared by all rows, so items of the row before would otherwise be
        // counted again.
        shares->progress.items.clear();
        module->syncId = "snap-1";
        ShareMap failed;
        for (const std::string& name : c.skipped) failed[name] = ShareData{name, name};
        // A marker instead of an empty text: the third row can then show that nothing is written
        // when no share is missing.
        std::string text = "unchanged";
        eRSSyncStatus status = RS_SYNC_OK;
        module->handleFailedShares(text, &failed, status);
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(c.status, status);
        // Joined in the order of recording, so the order of the items is checked as well as their
        // names.
        std::string names;
        for (const FailedItem& item : shares->progress.items) {
            names += (names.empty() ? "" : ",") + item.name;
            EXPECT_EQ("snap-1", item.snapshot);
            EXPECT_EQ("", item.path);
            EXPECT_EQ(RS_SYNC_FAILED, item.status);
            EXPECT_EQ("The share could not be accessed, and was skipped", item.message);
        }
        EXPECT_EQ(c.items, names);
    }
}

TEST_F(SyncModuleSharesTest, FailedFileSystemsMakeTheRunFailAndTheirTextWins) {
    report({"a", "b"});
    shares->configured = {"a", "b", "c"};
    std::string text;
    eRSSyncStatus status = RS_SYNC_OK;
    // Left empty, so c is found missing only by comparing the configured shares with the reported
    // ones.
    ShareMap failedShares;
    module->handleFailedShares(text, &failedShares, status);
    EXPECT_EQ("Share c was unavailable", text);
    std::map<std::string, std::string> failedFS = {{"a", "Input/output error"}};
    module->handleFailedFSs(text, &failedFS, status);
    EXPECT_EQ("Share a was partially unavailable", text);
    EXPECT_EQ(RS_SYNC_FAILED, status);
    // The first item is c from handleFailedShares, the second is a from handleFailedFSs, whose
    // message ends in the error text given for the share.
    ASSERT_EQ(2u, shares->progress.items.size());
    EXPECT_EQ("The Share could not be accessed. Error : Input/output error", shares->progress.items[1].message);

    // With two entries the text turns to the plural and names both.
    failedFS["b"] = "Transport endpoint is not connected";
    module->handleFailedFSs(text, &failedFS, status);
    EXPECT_EQ("Shares a,b were partially unavailable", text);

    std::map<std::string, std::string> none;
    // Set back to success so that the last check can show that an empty map touches neither the
    // status nor the text.
    status = RS_SYNC_OK;
    module->handleFailedFSs(text, &none, status);
    EXPECT_EQ("Shares a,b were partially unavailable", text);
    EXPECT_EQ(RS_SYNC_OK, status);
}

TEST_F(SyncModuleSharesTest, PathsBecomeSelectionTrees) {
    // Only the last component takes the included flag, and a trailing delimiter adds no component.
    // The delimiters are a set of single characters: in the last row the colon and the backslash
    // next to it separate C from Users without an empty entry between them. An empty path has no
    // component, so the flag falls on root itself.
    const struct {
        const char* path;
        const char* delimiters;
        bool included;
        const char* tree;
    } cases[] = {
        {"/Users/a/", "/", true, "root[Users[a+[]]]"},
        {"/Users/a", "/", false, "root[Users[a[]]]"},
        {"", "/", true, "root+[]"},
        {"C:\\Users\\b", "\\:", true, "root[C[Users[b+[]]]]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.tree, treeText(module->pathToDirectoryTree(std::string(c.path), c.delimiters, c.included)))
            << c.path;

    // A later path's entries come first.
    EXPECT_EQ("root[Library+[],Users[b+[],a+[]]]",
              treeText(module->pathToDirectoryTree(std::vector<std::string>{"/Users/a", "/Users/b", "/Library"}, "/",
                                                   true)));
    // No paths at all differ from one empty path: root is then not included and has no children
    // list, hence "root" and not "root+[]".
    EXPECT_EQ("root", treeText(module->pathToDirectoryTree(std::vector<std::string>{}, "/", true)));
}

TEST_F(SyncModuleSharesTest, TheChunkMemoryLimitComesFromTheSettings) {
    // The default, 1024 * 1024 KB or 1 GiB, applies until the setting itself is stored. A stored
    // value counts from the next call on.
    EXPECT_EQ(1048576, module->getMaxChunksInMemoryKB());
    configure(600);
    EXPECT_EQ(1048576, module->getMaxChunksInMemoryKB());
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup/maxChunksInMemoryKB", DataSet(2048)));
    EXPECT_EQ(2048, module->getMaxChunksInMemoryKB());
}

TEST_F(SyncModuleSharesTest, TheConfiguredSharesAreTheSetsTopLevelEntries) {
    EXPECT_TRUE(module->getConfiguredShares().empty());
    report({"a", "b", "c"});
    storeSets({{"one", {entry("b", true), entry("a", true)}}, {"two", {entry("a", false, {entry("x", true)})}}});
    // Shares come in the order of first appearance, not sorted, and each once. In the second set a
    // is not included itself but has a selected child, and is a duplicate of the first set's a.
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), module->getConfiguredShares());

    // The template's sets count too; a disabled set does not.
    DataSet disabled = database.db->construct("IncludeSet");
    disabled.setAttribute("name", DataSet("off"));
    disabled.setAttribute("isEnabled", DataSet(false));
    disabled.setAttribute("directoryTree", entry("root", false, {entry("d", true)}));
    // The stored sets are read and extended, so "one" and "two" remain and still supply b and a.
    DataSet ownSets = read("/config/cloudbackup/backupPolicy/includeSets");
    ownSets.add(disabled);
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup/backupPolicy/includeSets", ownSets));
    DataSet templateSet = database.db->construct("IncludeSet");
    templateSet.setAttribute("name", DataSet("t"));
    templateSet.setAttribute("directoryTree", entry("root", false, {entry("c", true), entry("a", true)}));
    DataSet templateSets(DataSet::LIST, "name");
    templateSets.add(templateSet);
    DataSet policy = database.db->construct("BackupPolicy");
    policy.setAttribute("includeSets", templateSets);
    DataSet backup(DataSet::OBJ, "BackupTemplate");
    backup.setAttribute("backupPolicy", policy);
    DataSet settingsTemplate(DataSet::OBJ, "ConfigTemplate");
    settingsTemplate.setAttribute("backup", backup);
    ASSERT_TRUE(database.db->setWithTransaction("/config/template", settingsTemplate));
    // The module's own sets come first and the template's follow: c is new and goes to the end,
    // while the template's a is already listed.
    EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), module->getConfiguredShares());
}

}  // namespace
