// The sync engine's "CloudSyncSettings" commands through real sessions: the
// overlay icon of a path over a fixture tree and cache, the listing of a
// folder's entries, excluded sub-folders, new local folders made for the
// session's user, links, copy-link defaults, the status and maintenance
// commands, and what a user who may not read a folder learns of it.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/AuthZAccess.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "common/XattrNames.h"
#include "db/CmdResponseIface.h"
#include "db/NASSession.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>

using namespace cloudsynctest;

namespace {

// Records what a command reports back. Answers are counted as well as stored, so a test can tell a
// command that never answered from one that answered twice.
class Answer : public CmdResponseIface {
public:
    void cmdComplete(DataSet data) override {
        ++answers;
        result = data;
    }
    void cmdError(int c, const std::string& t) override {
        ++answers;
        code = c;
        text = t;
    }
    // Aborts are counted apart from answers, so an aborted command does not end a wait for an
    // answer.
    void cmdAborted() override { ++aborts; }
    // Entries of a list answer.
    int size() const { return count(result); }
    // A null data set counts as 0 like an empty list, so a size of 0 does not tell the two apart.
    static int count(const DataSet& list) {
        int n = 0;
        if (list != DataSet::NullDataSet)
            for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) ++n;
        return n;
    }
    int answers = 0;
    int aborts = 0;
    DataSet result;
    int code = 0;
    std::string text;
};

std::string member(const DataSet& data, const char* name) {
    if (data == DataSet::NullDataSet) return "<null>";
    DataSet value = data.getAttributeNoThrow(name);
    return value == DataSet::NullDataSet ? "<none>" : value.value("");
}

// Keeps the order of the list, so comparing the result with a vector also checks the order.
std::vector<std::string> names(const DataSet& list) {
    std::vector<std::string> out;
    if (list == DataSet::NullDataSet) return out;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) out.push_back(member(*it, "name"));
    return out;
}

DataSet params(Fields fields) {
    DataSet p(DataSet::OBJ);
    for (const auto& field : fields) p.setAttribute(field.first, field.second);
    return p;
}

// Leaves one byte in the file. An existing file is cut and rewritten.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// A stub is a marked file of its logical size without data blocks.
void makeStub(const std::string& path) {
    // Growing the file with truncate sets the size to 4096 without writing data. The file must
    // exist already, and it should be empty, since a byte written earlier could keep a data block.
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    ASSERT_EQ(::setxattr(path.c_str(), XattrNames::stubMark().c_str(), "1", 1, 0), 0);
}

// Fixture with an open sync cache and a full-permission session for root. Tests store folders in
// the configuration, write cache rows through a second database connection and send commands
// through a session.
class CloudSyncCommandsTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        docs = root + "/Docs";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // The cache location is redirected before the engine is made and its database opened, so
        // the tests work on a database of their own in the temporary directory.
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        mgmt = std::make_unique<ManagementModule>(
            ManagementModuleCollaborators{database.db},
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:06", "device-id", "Test OS", false},
            "/config/cloudbackup", 0, true);
        // The base fixture gets a plain pointer, and this class keeps the ownership. It is set
        // before makeEngine so that the engine can be built with it.
        management = mgmt.get();
        makeEngine();
        load();
        prepareCache(root);
        engine->openCloudSyncDataBase();
        ASSERT_TRUE(engine->isCacheOpen());
        // The default session belongs to root and has full permission. Tests about limited users
        // make their own session and pass it to run.
        session.reset(NASSession::generateSession(database.db, SessionPeer::localUser("root"), "root", PERM_FULL,
                                                  "local", "", 2, SessionFlags::standard()));
    }
    void TearDown() override {
        // The session goes first and the module last, with the base teardown between them, because
        // the engine still refers to the module until then.
        session.reset();
        CloudSyncFixture::TearDown();
        mgmt.reset();
    }
    void enableSyncService() {
        DataSet service(DataSet::OBJ, "SubscribedService");
        service.setAttribute("serviceName", DataSet("Cloud folders"));
        service.setAttribute("serviceState", DataSet("OK"));
        DataSet services(DataSet::LIST);
        services.add(service);
        ASSERT_TRUE(database.db->setWithTransaction("/status/services/sla/subscribedServices", services));
        // Checks that the module has read the stored list as an enabled service. A mistake in the
        // entry then fails here and not later as a puzzling "FileIconNone".
        ASSERT_TRUE(mgmt->isSyncServiceEnabled());
    }
    // The extra fields are set last, so they can also replace a default. Each entry is named "F"
    // whatever its id or path, so a test that sees another name knows it came from elsewhere.
    DataSet folderEntry(long long id, const std::string& local, Fields more = {}) {
        DataSet e = entry({{"id", DataSet(id)}, {"name", DataSet("F")}, {"isEnabled", DataSet(true)},
                           {"localFolder", DataSet(local.c_str())}});
        for (const auto& field : more) e.setAttribute(field.first, field.second);
        return e;
    }
    // Stores the list and builds the folder objects from it, as the
    // listener does.
    void setFolders(std::initializer_list<DataSet> entries) {
        DataSet list(DataSet::LIST, "id");
        // Entries are cloned into the list, and the list is cloned again for the engine, so that
        // changes the engine makes do not reach the stored copy or the caller's entry.
        for (const DataSet& e : entries) list.add(e.clone());
        DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
        topic.setAttribute("foldersList", list);
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/multiFoldersListTopic", topic));
        engine->createEnableFoldersMap(list.clone());
        // As in a sync run: a stopped engine lists nothing.
        engine->setShouldTerm(false);
    }
    // A files row with a version of its own.
    void add(synccachetest::SideConnection& cache, synccachetest::FileRow row) {
        // The counter feeds both the version and the guid, so no two rows added in one test share
        // either of them.
        ++version;
        row.gvsn("dev", version).guid("dev", version);
        synccachetest::insertFile(cache.db(), row);
    }
    void add(synccachetest::FileRow row) {
        // Opens a connection for this one row and closes it on return. Tests with several rows
        // open one themselves and use the other overload.
        auto cache = side();
        add(cache, std::move(row));
    }
    DataSet storedList() { return read("/config/cloudsync/multiFoldersListTopic/foldersList"); }
    synccachetest::SideConnection side() {
        // This is a second connection to the database file the engine has open, so rows can be
        // added and changed behind the engine's back.
        return synccachetest::SideConnection(temp / "cache" + "/" + SyncCacheInfo::DB_FILE_NAME);
    }
    // Runs a command through the session; waits on the loop for a later
    // answer. Throws what the session or engine throws.
    Answer run(const char* name, DataSet p = DataSet::NullDataSet, NASSession* as = nullptr) {
        Answer answer;
        NASSession* s = as ? as : session.get();
        // A null return means the command was answered during the call. Otherwise the answer comes
        // later from the main loop and is written into the local object, which is why the loop
        // runs before returning.
        OngoingCommandIface* later = s->executeOngoing("/config/cloudsync", NASSession::generateCmdDS(name, p, 1),
                                                       &answer);
        if (later) {
            EXPECT_TRUE(runLoopUntil([&] { return answer.answers > 0; }, std::chrono::seconds(60))) << name;
        }
        // Exactly one answer is required in both cases, which catches a command that answers at
        // once and then again from the loop.
        EXPECT_EQ(answer.answers, 1) << name;
        return answer;
    }
    std::string icon(const std::string& path, bool isDirectory, NASSession* as = nullptr) {
        return member(run("getFileSynced", params({{"path", DataSet(path.c_str())}, {"isDirectory", DataSet(isDirectory)}}),
                          as)
                          .result,
                      "FileOverlayIcon");
    }

    std::string root;
    std::string docs;
    std::unique_ptr<ManagementModule> mgmt;
    std::unique_ptr<NASSession> session;
    long long version = 0;
};

// ------------------------------------------------------------ getFileSynced

TEST_F(CloudSyncCommandsTest, TheOverlayIconOfEachKindOfPath) {
    enableSyncService();
    // This has to come before the directories below are made. Nothing in the setup creates docs;
    // it exists once the engine has built its folders.
    setFolders({folderEntry(1, docs, {{"excludeFolders", texts({"tmp"})}}), folderEntry(2, root + "/Gone")});
    for (const char* dir : {"/tmp", "/tmp/deep", "/sub"}) ASSERT_EQ(::mkdir((docs + dir).c_str(), 0755), 0);
    for (const char* file : {"/a.txt", "/b.txt", "/q.txt", "/stub.txt", "/tmp/x.txt", "/sub/s.txt"})
        touch(docs + file);
    // Cutting the file to nothing first removes the byte touch wrote, so the stub ends up with a
    // size but no data.
    ASSERT_EQ(::truncate((docs + "/stub.txt").c_str(), 0), 0);
    makeStub(docs + "/stub.txt");
    {
        auto cache = side();
        // The synced value of a row decides the icon: 1 gives a.txt "FileIconSynced", 0 gives
        // b.txt "FileIconNotSynced" and 2 gives q.txt "FileIconSyncError". The stub gets no row
        // here, so its icon comes from the file on disk.
        add(cache, synccachetest::FileRow("", "a.txt").synced(1));
        add(cache, synccachetest::FileRow("", "b.txt").synced(0));
        add(cache, synccachetest::FileRow("", "q.txt").synced(2));
        add(cache, synccachetest::FileRow("sub", "s.txt").synced(1));
        // A directory has a row of its own, told apart by the Type attribute.
        add(cache, synccachetest::FileRow("", "sub").synced(1).attributes("Size=0\nWriteTime=1\nType=Directory\n"));
    }
    // Has to be set before the table runs, because the rows for Gone expect an attach that has
    // failed with result 1.
    engine->getFolderData(2)->setAttachFolderErrorMsg(1);
    const TempDir outside;
    // The sync root is not a synced folder itself but holds some, hence its own icon. The excluded
    // directory and what lies below it get different icons, also one level deeper. The root of
    // docs sums up its rows, where b.txt is still waiting.
    const struct {
        std::string path;
        bool isDirectory;
        const char* icon;
    } cases[] = {
        {root, true, "FileIconContainsSynced"},
        {docs + "/a.txt", false, "FileIconSynced"},
        {docs + "/b.txt", false, "FileIconNotSynced"},
        {docs + "/q.txt", false, "FileIconSyncError"},
        {docs + "/stub.txt", false, "FileIconStub"},
        {docs + "/tmp", true, "FileIconExcluded"},
        {docs + "/tmp/x.txt", false, "FileIconInsideExcluded"},
        {docs + "/tmp/deep", true, "FileIconInsideExcluded"},
        {docs + "/sub", true, "FileIconSynced"},
        {docs, true, "FileIconNotSynced"},
        {root + "/Gone", true, "FileIconFolderMissing"},
        {outside.path(), true, "FileIconNone"},
        {outside / "nothing.txt", false, "FileIconNone"},
    };
    for (const auto& c : cases) EXPECT_EQ(icon(c.path, c.isDirectory), c.icon) << c.path;

    // The failed file also carries the reason. isDirectory is left out here, so the command must
    // work without it.
    DataSet error = run("getFileSynced", params({{"path", DataSet((docs + "/q.txt").c_str())}})).result;
    EXPECT_EQ(member(error, "errorID"), "OutOfQuota");
    EXPECT_EQ(member(error, "underCumulo"), "true");
    DataSet folderRoot = run("getFileSynced", params({{"path", DataSet(docs.c_str())}, {"isDirectory", DataSet(true)}}))
                             .result;
    EXPECT_EQ(member(folderRoot, "rootFolder"), "true");
    EXPECT_EQ(member(folderRoot, "isPinned"), "true");
    EXPECT_EQ(member(run("getFileSynced", params({{"path", DataSet((root + "/Gone").c_str())}})).result,
                     "folderDoesNotExist"),
              "true");

    // The root of a folder being downloaded.
    side().exec("INSERT OR REPLACE INTO downloadCounters (folder_id, counter) VALUES (1, 1)");
    EXPECT_EQ(icon(docs, true), "FileIconNotSynced");
    side().exec("UPDATE downloadCounters SET counter = 0 WHERE folder_id = 1");
    // Waiting rows outweigh failed ones in the icon of a folder root. With b.txt at 0 the root
    // showed "FileIconNotSynced" although q.txt had failed. Once all rows but q.txt are at 1, the
    // failure shows.
    side().exec("UPDATE files SET synced = 1 WHERE name != 'q.txt'");
    EXPECT_EQ(icon(docs, true), "FileIconSyncError") << "the out-of-quota row is still failed";

    // The one answer without a channel is the same.
    DataSet direct = engine->execute("CloudSyncSettings", "getFileSynced", "/config/cloudsync",
                                     nullptr, session.get());
    EXPECT_EQ(member(direct, "FileOverlayIcon"), "FileIconNone");
    DataSet p = params({{"path", DataSet((docs + "/a.txt").c_str())}});
    EXPECT_EQ(member(engine->execute("CloudSyncSettings", "getFileSynced", "/config/cloudsync", &p, session.get()),
                     "FileOverlayIcon"),
              "FileIconSynced");
}

// The row and the file match those that give "FileIconSynced" in the test above. The one
// difference is that enableSyncService is not called.
TEST_F(CloudSyncCommandsTest, WithoutTheSyncServiceEveryPathHasNoIcon) {
    setFolders({folderEntry(1, docs)});
    touch(docs + "/a.txt");
    add(synccachetest::FileRow("", "a.txt").synced(1));
    EXPECT_EQ(icon(docs + "/a.txt", false), "FileIconNone");
    EXPECT_EQ(member(run("getFileSynced").result, "FileOverlayIcon"), "FileIconNone");
}

// -------------------------------------------------------- getFileSyncedList

TEST_F(CloudSyncCommandsTest, TheListOfAFolderAndOfTheFoldersUnderAPath) {
    const std::string parent = root + "/Team";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    // C exists on disk but is not a synced folder, so it must not appear among the folders listed
    // under Team.
    ASSERT_EQ(::mkdir((parent + "/C").c_str(), 0755), 0);
    setFolders({folderEntry(1, parent + "/A"), folderEntry(2, parent + "/B"), folderEntry(3, docs)});
    touch(docs + "/one.txt");
    // Creates the file empty, which makeStub needs in order to grow it without data.
    std::ofstream(docs + "/stub.txt").flush();
    makeStub(docs + "/stub.txt");
    {
        auto cache = side();
        add(cache, synccachetest::FileRow("x", "in-a").folder(1).synced(1));
        add(cache, synccachetest::FileRow("", "late").folder(2).synced(0));
        add(cache, synccachetest::FileRow("", "one.txt").folder(3).synced(1));
        add(cache, synccachetest::FileRow("", "quota.txt").folder(3).synced(2));
        add(cache, synccachetest::FileRow("", "stub.txt").folder(3).synced(1));
        add(cache, synccachetest::FileRow("", "down.txt").folder(3).synced(1));
        add(cache, synccachetest::FileRow("", "dir").folder(3).synced(0).attributes(
                                                  "Size=0\nWriteTime=1\nType=Directory\n"));
    }
    DataSet under = run("getFileSyncedList", params({{"path", DataSet(parent.c_str())}})).result;
    // All folder entries are named "F", so A and B come from the last part of their local paths.
    EXPECT_EQ(names(under), (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(Answer::count(under), 2);
    EXPECT_EQ(member(under.get(0), "syncStatus"), "Synced");
    EXPECT_EQ(member(under.get(0), "synced"), "true");
    // Folder 2 has a single row with synced 0, and that alone makes the whole folder count as in
    // progress.
    EXPECT_EQ(member(under.get(1), "syncStatus"), "SyncInProgress");

    // The row of down.txt says synced, but the file is named as the current download, and the
    // listing has to report it as in progress.
    engine->setCurrentDownloadFile("down.txt", "", docs);
    DataSet inside = run("getFileSyncedList", params({{"path", DataSet(docs.c_str())}})).result;
    // Collected in a map because the order of the entries is not part of the check. Of the five
    // names only one.txt and stub.txt exist on disk, so the other three can come only from the
    // cache.
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (DataSet::Iterator it = inside.begin(); !it.atEnd(); ++it)
        got[member(*it, "name")] = {member(*it, "syncStatus"), member(*it, "errorID")};
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"one.txt", {"Synced", "<none>"}},
        {"quota.txt", {"SyncError", "OutOfQuota"}},
        {"stub.txt", {"Stub", "<none>"}},
        {"down.txt", {"SyncInProgress", "<none>"}},
        {"dir", {"SyncInProgress", "<none>"}},
    };
    EXPECT_EQ(got, expected);

    const TempDir outside;
    // An empty path, a path outside the synced folders and, below, no parameters at all give an
    // empty answer and not an error.
    for (const std::string& path : {std::string(), outside.path()})
        EXPECT_EQ(run("getFileSyncedList", params({{"path", DataSet(path.c_str())}})).size(), 0) << path;
    EXPECT_EQ(run("getFileSyncedList").size(), 0);
}

TEST_F(CloudSyncCommandsTest, AnEleventhOrRepeatedListRequestIsAnsweredEmptyAtOnce) {
    setFolders({folderEntry(1, docs)});
    add(synccachetest::FileRow("", "one.txt").synced(1));
    // Each object counts as a running list request for its path while it lives. This reaches the
    // limit without starting ten real commands.
    std::vector<std::unique_ptr<CloudSync::RequestGetFileSyncedList>> running;
    for (int i = 0; i < 10; ++i)
        running.push_back(std::make_unique<CloudSync::RequestGetFileSyncedList>(*engine, "/busy/" + std::to_string(i)));
    Answer eleventh;
    // The null return shows that the request was answered during the call. The loop is never run,
    // so the answer cannot have come later.
    EXPECT_EQ(session->executeOngoing("/config/cloudsync",
                                      NASSession::generateCmdDS("getFileSyncedList",
                                                                params({{"path", DataSet(docs.c_str())}}), 1),
                                      &eleventh),
              nullptr);
    EXPECT_EQ(eleventh.answers, 1);
    EXPECT_EQ(eleventh.size(), 0);
    // Ten requests become nine, then ten again with docs added, then nine after the first is
    // removed. The limit is no longer reached, so the next refusal can only come from docs being
    // listed already.
    running.pop_back();
    running.push_back(std::make_unique<CloudSync::RequestGetFileSyncedList>(*engine, docs));
    running.erase(running.begin());
    Answer repeated;
    EXPECT_EQ(session->executeOngoing("/config/cloudsync",
                                      NASSession::generateCmdDS("getFileSyncedList",
                                                                params({{"path", DataSet(docs.c_str())}}), 1),
                                      &repeated),
              nullptr);
    EXPECT_EQ(repeated.size(), 0);
    // With nothing running, the same request returns its row. The empty answers above were
    // therefore refusals and not a lack of data.
    running.clear();
    EXPECT_EQ(names(run("getFileSyncedList", params({{"path", DataSet(docs.c_str())}})).result),
              (std::vector<std::string>{"one.txt"}));
}

// ------------------------------------------------------ exclude and include

TEST_F(CloudSyncCommandsTest, ExcludeAndIncludeSubFolders) {
    // Folder 2 comes from a template, and a command on one of its sub-folders must be refused and
    // leave its list empty.
    setFolders({folderEntry(1, docs), folderEntry(2, root + "/T", {{"fromTemplate", DataSet(true)}})});
    // Reads the stored configuration and not the engine's folder objects, so it shows whether a
    // change was really saved.
    auto excludedOf = [this](long long id) {
        std::vector<std::string> items;
        DataSet list = storedList();
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
            if ((*it).getAttributeNoThrow("id").intValue(0LL) != id) continue;
            DataSet ex = (*it).getAttributeNoThrow("excludeFolders");
            if (ex == DataSet::NullDataSet) continue;
            for (DataSet::Iterator e = ex.begin(); !e.atEnd(); ++e) items.push_back((*e).value(""));
        }
        return items;
    };
    // The steps run in order, each on the list the previous one left. A doubled slash still names
    // the same folder, so "//photos" is a repeat. Backslash and slash count as equal, so
    // "/Deep/Name" removes "Deep\Name". Names are compared whole, so "photosx" does not match
    // "photos".
    const struct {
        const char* command;
        std::string path;
        const char* rc;  // or the error text
        std::vector<std::string> after;
    } steps[] = {
        {"excludeFolder", docs, "failure", {}},
        {"excludeFolder", docs + "/", "failure", {}},
        {"excludeFolder", root + "/T/x", "failure", {}},
        {"excludeFolder", root + "/Other/x", "failure", {}},
        {"excludeFolder", docs + "/photos", "success", {"photos"}},
        {"excludeFolder", docs + "//photos", "failure", {"photos"}},
        {"excludeFolder", docs + "/2020", "success", {"photos", "2020"}},
        {"excludeFolder", docs + "/Deep\\Name", "success", {"photos", "2020", "Deep\\Name"}},
        {"includeFolder", docs + "/photos/2020", "Cannot include folder", {"photos", "2020", "Deep\\Name"}},
        {"includeFolder", docs + "/photosx", "failure", {"photos", "2020", "Deep\\Name"}},
        {"includeFolder", docs + "/Deep/Name", "success", {"photos", "2020"}},
        {"includeFolder", docs + "/photos", "success", {"2020"}},
        {"includeFolder", docs + "/photos/2020", "failure", {"2020"}},
        {"includeFolder", docs + "/2020", "success", {}},
        {"includeFolder", docs + "/2020", "failure", {}},
        {"includeFolder", docs, "failure", {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.command) + " " + s.path);
        Answer a = run(s.command, params({{"path", DataSet(s.path.c_str())}}));
        // A refused include can come back as an error with a text instead of a result. That
        // happens for photos/2020 while photos is excluded. Once photos is included again, the
        // same path is a plain "failure".
        if (a.code != 0) {
            EXPECT_EQ(a.code, 4);
            EXPECT_EQ(a.text, s.rc);
        } else {
            EXPECT_EQ(member(a.result, "rc"), s.rc);
        }
        // Checked after each step, refused ones too, so a refusal that still changes the list is
        // noticed.
        EXPECT_EQ(excludedOf(1), s.after);
    }
    EXPECT_TRUE(excludedOf(2).empty());
}

// -------------------------------------------------------- makeNewLocalFolder

TEST_F(CloudSyncCommandsTest, ANewLocalFolderIsMadeOnceAndAnExistingOneLeftAlone) {
    const std::string fresh = root + "/fresh";
    Answer made = run("makeNewLocalFolder", params({{"path", DataSet(fresh.c_str())}}));
    EXPECT_EQ(member(made.result, "created"), "true");
    EXPECT_EQ(member(made.result, "rc"), "0");
    struct stat st;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The mode is moved away from the 0755 of a new folder. If the second call set the mode again,
    // the check below would see 0755 and not 0700.
    ASSERT_EQ(::chmod(fresh.c_str(), 0700), 0);
    Answer again = run("makeNewLocalFolder", params({{"path", DataSet(fresh.c_str())}}));
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(member(again.result, "created"), "false");
    EXPECT_EQ(member(again.result, "rc"), "0");
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "its mode untouched";
    // The parent does not exist either. Missing levels are not created, and the command fails
    // instead.
    Answer missingParent = run("makeNewLocalFolder", params({{"path", DataSet((root + "/no/such").c_str())}}));
    EXPECT_EQ(missingParent.code, 1);
    EXPECT_EQ(missingParent.text, "Permission Denied");
}

// --------------------------------------------------------------- the others

TEST_F(CloudSyncCommandsTest, FolderLookupsLinksAndCopyLinkDefaults) {
    setFolders({folderEntry(42, docs), folderEntry(7, root + "/RO")});
    ASSERT_EQ(::mkdir((docs + "/sub").c_str(), 0755), 0);
    touch(docs + "/sub/f.txt");
    // The portal link is set by hand on folder 42 only. Folder 7 has none, which the last
    // getCumuloUrl check needs.
    engine->getFolderData(42)->folderUrl = "https://portal/Portalia?GUI_openFmFolder=%2FDocs";
    engine->getFolderData(7)->invitationIsRestrictedToReadOnly = true;
    engine->setInvitationDefaults(30, 90);

    // This directory does not exist, so the link is built from the path text alone. The part below
    // the folder root is appended in encoded form: "/sub dir" becomes "%2Fsub%20dir".
    const std::string sub = docs + "/sub dir";
    EXPECT_EQ(member(run("getCumuloUrl", params({{"path", DataSet(sub.c_str())}})).result, "url"),
              "https://portal/Portalia?GUI_openFmFolder=%2FDocs%2Fsub%20dir");
    EXPECT_EQ(member(run("getCumuloInviteUrl", params({{"path", DataSet(docs.c_str())}})).result, "url"),
              "https://portal/Portalia?GUI_openFmFolder=%2FDocs&GUI_fmInvite=true");
    // Takes the same base link and adds the folder id, here 42, where the invite link adds a fixed
    // flag.
    DataSet collab = run("getCumuloCollaborationUrl", params({{"path", DataSet(docs.c_str())}})).result;
    EXPECT_EQ(member(collab, "url"), "https://portal/Portalia?GUI_openFmFolder=%2FDocs&GUI_fmCumuloUid=42");
    EXPECT_EQ(member(collab, "rc"), "success");
    DataSet none = run("getCumuloUrl", params({{"path", DataSet((temp / "x").c_str())}})).result;
    EXPECT_EQ(member(none, "rc"), "failure");
    EXPECT_EQ(member(none, "url"), "<none>");
    EXPECT_EQ(member(run("getCumuloUrl", params({{"path", DataSet((root + "/RO").c_str())}})).result, "rc"),
              "failure")
        << "no link from the portal yet";

    // The two limits are checked on each call, so they must be in the answer even for a path
    // outside the synced folders, where the list of permissions is empty.
    auto permissions = [this](const std::string& path) {
        DataSet answer = run("getCopyLinkDefaults", params({{"path", DataSet(path.c_str())}})).result;
        EXPECT_EQ(member(answer, "inviteLifetime"), "30");
        EXPECT_EQ(member(answer, "invitationMaxValidityDuration"), "90");
        std::vector<std::string> values;
        DataSet list = answer.getAttributeNoThrow("permissions");
        if (list != DataSet::NullDataSet)
            for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) values.push_back((*it).value(""));
        return values;
    };
    // A directory in a writable folder offers all three permissions. A single file offers only
    // reading, and so does a folder whose invitations are restricted.
    EXPECT_EQ(permissions(docs + "/sub"), (std::vector<std::string>{"ReadWrite", "ReadOnly", "UploadOnly"}));
    EXPECT_EQ(permissions(docs + "/sub/f.txt"), (std::vector<std::string>{"ReadOnly"}));
    EXPECT_EQ(permissions(root + "/RO"), (std::vector<std::string>{"ReadOnly"}));
    EXPECT_TRUE(permissions(temp / "elsewhere").empty());

    // isInCloudSync walks the nested list by path parts.
    DataSet nested = entry({{"name", DataSet("top")}, {"isEnabled", DataSet(false)}});
    DataSet children(DataSet::LIST);
    children.add(entry({{"name", DataSet("child")}, {"isEnabled", DataSet(true)}}));
    nested.setAttribute("children", children);
    DataSet list(DataSet::LIST);
    list.add(nested);
    unsigned level = 0;
    DataSet answer(DataSet::OBJ);
    answer.setAttribute("isEnabled", DataSet(false));
    engine->isInCloudSync(list, level, {"top", "child"}, answer);
    EXPECT_EQ(member(answer, "isEnabled"), "true");
    // The level is passed by reference and moves along the path during the walk, so it has to
    // start from 0 again. The answer is reset too, or the "true" of the first walk would remain.
    level = 0;
    answer.setAttribute("isEnabled", DataSet(false));
    // The path has one part more than the list has levels. Nothing matches "more", so the answer
    // keeps the value it was given.
    engine->isInCloudSync(list, level, {"top", "child", "more"}, answer);
    EXPECT_EQ(member(answer, "isEnabled"), "false");
}

// The refusal covers overlap in both directions: the synced folder itself, a path inside it and a
// directory above it. A call without a path gives no result at all.
TEST_F(CloudSyncCommandsTest, AddingAFolderIsRefusedLocallyFirst) {
    setFolders({folderEntry(1, docs)});
    auto created = [this](const std::string& path) {
        return member(run("addToCloudSync", params({{"path", DataSet(path.c_str())}})).result, "createFolderRC");
    };
    EXPECT_EQ(created(docs), "LocalFolderAlreadySynced");
    EXPECT_EQ(created(docs + "/inner"), "LocalFolderAlreadySynced");
    EXPECT_EQ(created(root), "LocalFolderAlreadySynced") << "it holds a synced folder";
    DataSet refused = run("addToCloudSync", params({{"path", DataSet(docs.c_str())}})).result;
    // A refusal is a normal result object with rc 1 and not a command error, so callers have to
    // look into it.
    EXPECT_STREQ(refused.getClass(), "CreateCumuloResult");
    EXPECT_EQ(member(refused, "rc"), "1");
    EXPECT_EQ(run("addToCloudSync").result, DataSet::NullDataSet);
}

TEST_F(CloudSyncCommandsTest, StatusCommands) {
    setFolders({folderEntry(1, docs), folderEntry(2, root + "/Other")});
    // The expected text is derived from the engine's current status, so the check is about turning
    // the number into its name and not about a particular state.
    EXPECT_EQ(member(run("getCloudSyncStatus").result, "status"),
              enumString("SyncGlobalStatusID", engine->getGlobalStatus()));
    engine->getFolderData(2)->setAttachFolderErrorMsg(1);
    // The path differs from the folder root only in case and must still find it. Attach result 1
    // has set that folder's status to 8.
    const std::string upper = root + "/OTHER";
    EXPECT_EQ(member(run("getCloudSyncFolderStatus", params({{"folderPath", DataSet(upper.c_str())}})).result,
                     "status"),
              enumString("SyncFolderStatusID", 8));
    // Only the root of a folder has a folder status. A path below it is answered without one.
    EXPECT_EQ(member(run("getCloudSyncFolderStatus", params({{"folderPath", DataSet((docs + "/x").c_str())}}))
                         .result,
                     "status"),
              "<none>");
    Answer missing = run("getCloudSyncFolderStatus");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.text, "Failed to get folder status: folderPath is missing");

    EXPECT_EQ(run("getSyncFailedFiles").size(), 0);
    {
        auto cache = side();
        // The values 2, 3 and 4 are the failures, each with its own text. The row with 1 is synced
        // and must not be listed.
        add(cache, synccachetest::FileRow("p", "quota").folder(1).synced(2));
        add(cache, synccachetest::FileRow("", "policy").folder(2).synced(3));
        add(cache, synccachetest::FileRow("", "ro").folder(2).synced(4));
        add(cache, synccachetest::FileRow("", "fine").folder(2).synced(1));
    }
    DataSet failed = run("getSyncFailedFiles").result;
    std::vector<std::string> rows;
    for (DataSet::Iterator it = failed.begin(); !it.atEnd(); ++it)
        rows.push_back(member(*it, "folder") + "|" + member(*it, "path") + "|" + member(*it, "name") + "|" +
                       member(*it, "error") + "|" + member(*it, "deleted"));
    // The order of the rows is not part of the check, so they are sorted first. The quota row, for
    // example, reads "1|p|quota|Out of quota|false".
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1|p|quota|Out of quota|false",
                                              "2||policy|Rejected by Cumulo policy rule|false",
                                              "2||ro|Folder is read only|false"}));
}

TEST_F(CloudSyncCommandsTest, MaintenanceCommandsAnswerAtOnce) {
    setFolders({folderEntry(1, docs)});
    EXPECT_EQ(member(run("runEvictor").result, "rc"), enumString("EvictorCommandResponseRC", 2));
    EXPECT_EQ(member(run("forceExecuteEvictor").result, "rc"), enumString("EvictorCommandResponseRC", 2));

    // The command answers with nothing, so its effect is read elsewhere: a flag in the
    // configuration and a restart request with its reason in the engine.
    EXPECT_EQ(run("checkPopulateFolders").result, DataSet::NullDataSet);
    EXPECT_TRUE(read("/config/cloudsync/checkPopulateFolders").boolValue());
    EXPECT_TRUE(engine->isShouldTermAndStartSyncFlagSet());
    EXPECT_EQ(engine->getTermReason(), "Restart sync - start checking populate folders");

    EXPECT_EQ(run("fixNotSyncedFiles").result, DataSet::NullDataSet);
    EXPECT_TRUE(engine->isFixNotSyncedFiles());
    // The flag from the command before is still set, so the new reason is what shows that this
    // command asked for a restart too.
    EXPECT_EQ(engine->getTermReason(), "Starting to update files not marked as synced");

    for (const char* command : {"sendExceptionRequest", "traceCounters", "stopCountersTrace", "markFolderForScan",
                                "removeConflictFilesFromAllFolders", "deleteCloudSyncDB"})
        EXPECT_EQ(run(command).result, DataSet::NullDataSet) << command;
    // Zero, a negative id, an unknown id and the valid one are all answered alike, so the caller
    // cannot tell from the answer whether a scan was started.
    for (long long id : {0LL, -3LL, 99LL, 1LL})
        EXPECT_EQ(run("removeConflictFilesFromFolder", params({{"folderID", DataSet(id)}})).result,
                  DataSet::NullDataSet)
            << id;
    EXPECT_EQ(run("removeConflictFilesFromFolder").result, DataSet::NullDataSet);
    // The conflict scan works on a thread of its own. Waiting for it keeps it from running on into
    // the checks below or the teardown.
    engine->waitForClearConflictScanThread();

    DataSet verified = run("verifyCounterFromTrace", params({{"type", DataSet("scanning")},
                                                             {"startCounter", DataSet(0)},
                                                             {"topCounter", DataSet(0)},
                                                             {"endCounter", DataSet(0)}}))
                           .result;
    // Only the presence of the member is checked, not its value.
    EXPECT_NE(member(verified, "verified"), "<none>");

    Answer unknown = run("restartSyncingFolder", params({{"folderID", DataSet(5)}}));
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.text, "Folder is not in sync list");

    DataSet removeSynced = run("removeFolderFromCloud", params({{"folderID", DataSet(1)}})).result;
    EXPECT_EQ(names(removeSynced), names(storedList()));
    Answer link = run("copyLink", params({{"path", DataSet((temp / "x").c_str())}}));
    EXPECT_EQ(link.code, 1);
    EXPECT_EQ(link.text, "Error creating link");
}

TEST_F(CloudSyncCommandsTest, AFolderFromTheCacheOnceAtATime) {
    setFolders({folderEntry(1, docs)});
    {
        auto cache = side();
        add(cache, synccachetest::FileRow("", "top").folder(1));
        add(cache, synccachetest::FileRow("d", "inner").folder(1));
    }
    Answer missing = run("getFilesFromDB");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.text, "Failed to get files from DB: folderID is missing");
    EXPECT_EQ(run("getFilesFromDB", params({{"folderID", DataSet(1)}})).size(), 2);
    EXPECT_EQ(run("getFilesFromDB", params({{"folderID", DataSet(1)}, {"path", DataSet("d")}})).size(), 1);
    EXPECT_FALSE(engine->isGetFilesFromDBRunning());

    // A second one right behind the first: refused while the first still
    // reads, else served; answered once either way.
    Answer first;
    Answer second;
    // The first request must not be answered at once, since the second one is meant to arrive
    // while it may still be reading.
    ASSERT_NE(session->executeOngoing(
                  "/config/cloudsync",
                  NASSession::generateCmdDS("getFilesFromDB", params({{"folderID", DataSet(1)}}), 1), &first),
              nullptr);
    session->executeOngoing("/config/cloudsync",
                            NASSession::generateCmdDS("getFilesFromDB", params({{"folderID", DataSet(1)}}), 1),
                            &second);
    // Both answers are awaited before leaving, because the commands hold pointers to these two
    // local objects.
    EXPECT_TRUE(runLoopUntil([&] { return first.answers > 0 && second.answers > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(first.size(), 2);
    // Which branch is taken depends on how fast the first read ends, so both outcomes are accepted
    // as long as each is complete.
    if (second.code != 0)
        EXPECT_EQ(second.text, "Failed to get files from DB: thread already running");
    else
        EXPECT_EQ(second.size(), 2);
    EXPECT_FALSE(engine->isGetFilesFromDBRunning());
    EXPECT_EQ(run("getFilesFromDB", params({{"folderID", DataSet(1)}})).size(), 2) << "a new one after";
}

// What a local user who may not read a folder learns of it, and folders
// made for that user. Runs itself again under nss_wrapper.
TEST_F(CloudSyncCommandsTest, AnswersAreForTheSessionsUser) {
    // The variable marks the second run. Without it the test only starts itself again and judges
    // the result, and the checks below run in the child.
    if (!std::getenv("ZOVRA_SYNCCMD_NSS")) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
        if (!nsswrapper::usable()) GTEST_SKIP() << "nss_wrapper is missing or cannot run under the sanitizers";
        TempDir files;
        files.writeFile("passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:5301:5301:a:/:/bin/false\n");
        files.writeFile("group", "root:x:0:\nalice:x:5301:\n");
        ChildProcess::Launch launch;
        // Runs the same test binary with nothing but this test. A preloaded library takes effect
        // only when a process starts, so the current process cannot switch to it.
        launch.argv = {"/proc/self/exe", "--gtest_filter=CloudSyncCommandsTest.AnswersAreForTheSessionsUser"};
        launch.setEnv = {{"LD_PRELOAD", nsswrapper::kLibrary},
                         {"NSS_WRAPPER_PASSWD", files / "passwd"},
                         {"NSS_WRAPPER_GROUP", files / "group"},
                         {"ZOVRA_SYNCCMD_NSS", "1"}};
        launch.outputFile = files / "run.txt";
        ChildProcess child(launch);
        EXPECT_EQ(0, child.waitExit(120000)) << files.readFile("run.txt");
        // The exit code alone is not enough, because a skipped or unmatched test also ends with 0.
        // The line about one passed test shows that the checks really ran.
        EXPECT_NE(std::string::npos, files.readFile("run.txt").find("[  PASSED  ] 1 test")) << files.readFile("run.txt");
        return;
    }
    enableSyncService();
    // The temporary directory is opened for others, so that alice can reach what lies below it and
    // a refusal comes from the folder's own mode.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const std::string open = root + "/Open";
    setFolders({folderEntry(1, docs), folderEntry(2, open)});
    // The two folders differ in their mode: 0700 keeps alice out of docs, 0755 lets her into Open.
    // Their cache rows have the same synced value, so any difference between the answers comes
    // from access rights.
    ASSERT_EQ(::chmod(docs.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    touch(docs + "/secret.txt");
    touch(open + "/shared.txt");
    ASSERT_EQ(::chmod((open + "/shared.txt").c_str(), 0644), 0);
    {
        auto cache = side();
        add(cache, synccachetest::FileRow("", "secret.txt").folder(1).synced(2));
        add(cache, synccachetest::FileRow("", "shared.txt").folder(2).synced(2));
    }
    // Alice also gets full session permission, so what she is refused is decided by her rights on
    // the files and not by the kind of session.
    std::unique_ptr<NASSession> alice(NASSession::generateSession(database.db, SessionPeer::localUser("alice"), "alice",
                                                                  PERM_FULL, "local", "", 2, SessionFlags::standard()));
    EXPECT_EQ(icon(docs + "/secret.txt", false, alice.get()), "FileIconNone");
    // Root's view of the same file is checked alongside, which shows that the "FileIconNone" for
    // alice hides a real state.
    EXPECT_EQ(icon(docs + "/secret.txt", false), "FileIconSyncError");
    EXPECT_EQ(icon(open + "/shared.txt", false, alice.get()), "FileIconSyncError");
    EXPECT_EQ(run("getFileSyncedList", params({{"path", DataSet(docs.c_str())}}), alice.get()).size(), 0);
    EXPECT_EQ(names(run("getFileSyncedList", params({{"path", DataSet(open.c_str())}}), alice.get()).result),
              (std::vector<std::string>{"shared.txt"}));
    EXPECT_EQ(run("getFilesFromDB", params({{"folderID", DataSet(1)}}), alice.get()).size(), 0);
    EXPECT_EQ(run("getFilesFromDB", params({{"folderID", DataSet(2)}}), alice.get()).size(), 1);
    EXPECT_EQ(run("getFilesFromDB", params({{"folderID", DataSet(1)}})).size(), 1);
    // The command succeeds for alice but leaves out the row of folder 1. The other user's file is
    // dropped silently and not reported as an error.
    DataSet failed = run("getSyncFailedFiles", DataSet::NullDataSet, alice.get()).result;
    ASSERT_EQ(Answer::count(failed), 1);
    EXPECT_EQ(member(failed.get(0), "name"), "shared.txt");
    EXPECT_EQ(run("getSyncFailedFiles").size(), 2);
    DataSet knowledge = run("showKnowledge", DataSet::NullDataSet, alice.get()).result;
    EXPECT_EQ(DataSet::toXML(knowledge).find("Folder: 1"), std::string::npos);
    EXPECT_NE(DataSet::toXML(knowledge).find("Folder: 2"), std::string::npos);

    // New folders: only where alice may write, and hers.
    Answer refused = run("makeNewLocalFolder", params({{"path", DataSet((root + "/mine").c_str())}}), alice.get());
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.text, "Permission Denied");
    EXPECT_NE(::access((root + "/mine").c_str(), F_OK), 0);
    const std::string home = temp / "alice";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), 5301, 5301), 0);
    ::umask(0);
    // The process umask is zero during this call, so the 0755 checked below must come from the
    // command itself and not from a mask that happens to cut the mode down.
    Answer made = run("makeNewLocalFolder", params({{"path", DataSet((home + "/new").c_str())}}), alice.get());
    ::umask(022);
    EXPECT_EQ(member(made.result, "created"), "true");
    struct stat st;
    ASSERT_EQ(::stat((home + "/new").c_str(), &st), 0);
    // The process runs as root, so a folder made without regard to the session would belong to
    // root. Both ids have to be those of alice.
    EXPECT_EQ(st.st_uid, 5301u);
    EXPECT_EQ(st.st_gid, 5301u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Adding a folder alice may not write to.
    EXPECT_EQ(member(run("addToCloudSync", params({{"path", DataSet((root + "/x").c_str())}}), alice.get()).result,
                     "createFolderRC"),
              "PermissionDenied");
}

// The agent itself works with no client context, so AuthZAccess grants it
// everything; a session without full permission still lists, reads and
// creates nothing it may not: an internal module's reader, a caller nobody
// vouches for, an account that may not enter the folder, one the system
// does not know.
TEST_F(CloudSyncCommandsTest, SessionsWithoutFullPermissionGetNothingTheyMayNotSee) {
    // Clears the client context to reproduce the state in which AuthZAccess grants everything, so
    // the refusals below have to come from the session.
    AuthZAccess::instance()->setAuthzClientContext("");
    enableSyncService();
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    setFolders({folderEntry(1, docs)});
    ASSERT_EQ(::chmod(docs.c_str(), 0700), 0);
    touch(docs + "/secret.txt");
    add(synccachetest::FileRow("", "secret.txt").folder(1).synced(2));
    // What a full session of root sees, so that an empty answer below means refused.
    ASSERT_EQ(icon(docs + "/secret.txt", false), "FileIconSyncError");
    ASSERT_EQ(run("getFileSyncedList", params({{"path", DataSet(docs.c_str())}})).size(), 1);

    // Each case pairs a kind of caller with a session permission below full. Two of the names
    // belong to no account, once as a local user and once as a signed-in one.
    struct Case {
        const char* what;
        SessionPeer peer;
        tUserPermission permission;
    };
    std::vector<Case> cases = {
        {"internal reader", SessionPeer::internal("reader"), PERM_READ},
        {"unidentified", SessionPeer::unidentified(), PERM_READ},
        {"unknown account", SessionPeer::localUser("no-such-user-h3"), PERM_READ},
        {"unknown signed-in user", SessionPeer::authenticated("no-such-user-h3"), PERM_DEFAULTS_ONLY},
    };
    // Checking the files as another account needs root, so this case is left out in an ordinary
    // run.
    if (geteuid() == 0) cases.push_back({"nobody", SessionPeer::localUser("nobody"), PERM_READ});
    for (const Case& c : cases) {
        std::unique_ptr<NASSession> limited(NASSession::generateSession(
            database.db, c.peer, c.peer.name, c.permission, "local", "", 2, SessionFlags::standard()));
        EXPECT_EQ(icon(docs + "/secret.txt", false, limited.get()), "FileIconNone") << c.what;
        EXPECT_EQ(run("getFileSyncedList", params({{"path", DataSet(docs.c_str())}}), limited.get()).size(), 0)
            << c.what;
        EXPECT_EQ(run("getFilesFromDB", params({{"folderID", DataSet(1)}}), limited.get()).size(), 0) << c.what;
        EXPECT_EQ(run("getSyncFailedFiles", DataSet::NullDataSet, limited.get()).size(), 0) << c.what;
        EXPECT_EQ(DataSet::toXML(run("showKnowledge", DataSet::NullDataSet, limited.get()).result).find("Folder: 1"),
                  std::string::npos)
            << c.what;
        // The position of the case in the vector makes the name unique, so a folder wrongly made
        // in one case cannot affect the next.
        const std::string fresh = root + "/made-by-" + std::to_string(&c - cases.data());
        for (const char* command : {"makeNewLocalFolder", "addToCloudSync"}) {
            // Stays empty when nothing is thrown, so a command that goes through fails the
            // comparison. These two commands are stopped with an exception, unlike the reading
            // ones above, which answer with nothing.
            std::string refusal;
            try {
                run(command, params({{"path", DataSet(fresh.c_str())}}), limited.get());
            } catch (const Exception& e) {
                refusal = e.what();
            }
            EXPECT_EQ(refusal, NASSession::kPermissionDenied) << c.what << " " << command;
        }
        EXPECT_NE(::access(fresh.c_str(), F_OK), 0) << c.what;
    }
    // The stored list still has its one folder, so none of the refused addToCloudSync calls left
    // an entry behind.
    EXPECT_EQ(Answer::count(storedList()), 1);
}

// ------------------------------------------- synced folders and re-syncs

TEST_F(CloudSyncCommandsTest, ChangedPathsAreListedOnceAndThenForgotten) {
    setFolders({folderEntry(1, docs)});
    // The paths are added out of order and one of them twice. The answer is sorted and has each
    // path once: a.txt, then b/two.txt.
    engine->addFileToUpdateList(1, "b/two.txt");
    engine->addFileToUpdateList(1, "a.txt");
    engine->addFileToUpdateList(1, "b/two.txt");
    // A folder the engine does not hold is dropped.
    engine->addFileToUpdateList(99, "x.txt");
    std::vector<std::string> folders;
    DataSet list = run("getUpdatedFolders").result;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) folders.push_back(member(*it, "folder"));
    // The answer gives full paths built on the folder's real path, which can differ from the
    // configured one when a link lies on the way.
    const std::string real = engine->getFolderData(1)->getRealPath();
    EXPECT_EQ(folders, (std::vector<std::string>{real + "/a.txt", real + "/b/two.txt"}));
    // Reading the list also empties it, so a second caller gets nothing until more changes are
    // added.
    EXPECT_EQ(run("getUpdatedFolders").size(), 0);
}

TEST_F(CloudSyncCommandsTest, OneSyncedFolderByItsId) {
    // The id does not fit into 32 bits, so cutting it down anywhere between configuration and
    // answer would change the text compared below.
    const long long big = 123456789012LL;
    setFolders({folderEntry(big, docs, {{"owner", DataSet("bob")}, {"excludeFolders", DataSet(DataSet::LIST)}})});
    // The stored entry has an empty exclude list, and only the engine's folder object gets one
    // item. The count of 1 below therefore shows that the answer is taken from the object.
    engine->getFolderData(big)->setExcludeFoldersList([] {
        DataSet l(DataSet::LIST);
        l.add(DataSet("old"));
        return l;
    }());
    DataSet entry = run("getSyncedFolder", params({{"folderID", DataSet(big)}})).result;
    DataSet folder = entry.getAttributeNoThrow("folderEntry");
    EXPECT_EQ(member(folder, "id"), "123456789012");
    EXPECT_EQ(member(folder, "name"), "F");
    EXPECT_EQ(member(folder, "isEnabled"), "true");
    EXPECT_EQ(member(folder, "owner"), "bob");
    EXPECT_EQ(member(folder, "scope"), "private");
    EXPECT_EQ(member(folder, "scopeName"), "<none>");
    EXPECT_EQ(member(folder, "cumuloPortalRedirect"), "<none>");
    EXPECT_EQ(Answer::count(folder.getAttributeNoThrow("excludeFolders")), 1);
    EXPECT_EQ(member(entry, "syncStatus"), "Synced");
    EXPECT_EQ(member(entry, "collaborationAllowed"), "false");
    // An id the engine does not hold gives no result, without an error.
    EXPECT_EQ(run("getSyncedFolder", params({{"folderID", DataSet(7)}})).result, DataSet::NullDataSet);
}

TEST_F(CloudSyncCommandsTest, AReadOnlyFolderIsRevertedToThePortalsFiles) {
    ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((docs + "/sub").c_str(), 0755), 0);
    const std::string outside = temp / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    touch(outside + "/kept.txt");
    // The link leads out of the synced folder to a file that must survive. The cache row below
    // names that file through the link.
    ASSERT_EQ(::symlink(outside.c_str(), (docs + "/link").c_str()), 0);
    touch(docs + "/refused.txt");
    touch(docs + "/sub/refused2.txt");
    touch(docs + "/fine.txt");
    setFolders({folderEntry(1, docs)});
    // The value 4 marks a file refused because its folder is read-only. Those are the ones a
    // revert removes, while fine.txt with 1 has to stay.
    add(synccachetest::FileRow("", "refused.txt").synced(4));
    add(synccachetest::FileRow("sub", "refused2.txt").synced(4));
    // A link in the cache's path is never followed.
    add(synccachetest::FileRow("link", "kept.txt").synced(4));
    add(synccachetest::FileRow("", "fine.txt").synced(1));

    // Not read-only: nothing is touched and sync is not restarted.
    EXPECT_EQ(run("revertFromCloudAll").result, DataSet::NullDataSet);
    EXPECT_EQ(::access((docs + "/refused.txt").c_str(), F_OK), 0);
    EXPECT_FALSE(engine->getFolderData(1)->resetKnowledgeOnDestroy);

    // Stands in for the portal's attach answer. It is what makes the folder read-only for the two
    // reverts below.
    DataSet attach = DataSet::fromXML("<obj><att id=\"shouldEncrypt\"><val>false</val></att>"
                                      "<att id=\"isReadOnly\"><val>true</val></att></obj>");
    // The shared pointer keeps the folder object alive, so its flag can still be read after the
    // revert even if the engine lets go of it.
    std::shared_ptr<FolderData> folder = engine->getFolderData(1);
    ASSERT_TRUE(folder->createCloudSyncFolder(attach, FileSyncConfiguration{}));
    // An unknown folder is only logged.
    EXPECT_EQ(run("revertFromCloud", params({{"folder", DataSet(5)}})).answers, 1);
    EXPECT_EQ(::access((docs + "/refused.txt").c_str(), F_OK), 0);
    EXPECT_EQ(run("revertFromCloud", params({{"folder", DataSet(1)}})).result, DataSet::NullDataSet);
    // Both refused files are gone, at the top and in the sub-folder. The synced file and the one
    // behind the link are still there.
    EXPECT_NE(::access((docs + "/refused.txt").c_str(), F_OK), 0);
    EXPECT_NE(::access((docs + "/sub/refused2.txt").c_str(), F_OK), 0);
    EXPECT_EQ(::access((docs + "/fine.txt").c_str(), F_OK), 0);
    EXPECT_EQ(::access((outside + "/kept.txt").c_str(), F_OK), 0);
    // With the flag set, the folder's sync knowledge is reset when the object is destroyed.
    EXPECT_TRUE(folder->resetKnowledgeOnDestroy);
}

TEST_F(CloudSyncCommandsTest, WhatOtherModulesMayAskOfTheEngine) {
    // Nothing is configured yet, so these are the defaults. The value stored next is returned by
    // the same engine object, without a restart.
    EXPECT_EQ(engine->getSendExceptionsInterval(), 3600);
    EXPECT_EQ(engine->getSendLockedFolderExceptionsInterval(), 600);
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/sendExceptionsIntervalInSeconds", DataSet(5)));
    EXPECT_EQ(engine->getSendExceptionsInterval(), 5);

    DataSet off = folderEntry(2, root + "/Off");
    off.setAttribute("isEnabled", DataSet(false));
    setFolders({folderEntry(1, docs), off});
    std::set<long long> ids;
    engine->getCurrentSyncedFolderIdList(ids);
    EXPECT_EQ(ids, (std::set<long long>{1, 2})) << "a stopped engine counts the disabled entries";

    const std::string before = DataSet::toXML(storedList());
    // With nothing to add and nothing to remove, the stored list must stay the same down to its
    // text.
    engine->generateSyncFoldersRequest({}, {});
    EXPECT_EQ(DataSet::toXML(storedList()), before);
    // Folder 1 is synced already; 3 is new, 2 stops.
    std::map<long long, CloudSync::FolderSyncInfo> toSync = {{1, {1, "F", ""}}, {3, {3, "New", ""}}};
    // From the stored ids 1 and 2, adding 1 and 3 and removing 2 leaves 1 and 3. Folder 1 must not
    // be listed a second time.
    engine->generateSyncFoldersRequest(toSync, {{2, {2, "F", ""}}});
    std::vector<std::string> listed;
    DataSet stored = storedList();
    for (DataSet::Iterator it = stored.begin(); !it.atEnd(); ++it) listed.push_back(member(*it, "id"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"1", "3"}));

    engine->closeCloudSyncDataBase();
    // With the cache database closed there is no version to read, and -1 says so.
    EXPECT_EQ(engine->getPinnedFolderVersion(), -1);
}

}  // namespace
