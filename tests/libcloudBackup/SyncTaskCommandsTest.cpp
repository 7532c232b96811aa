// The "SyncTaskStatus" commands of the task control: the chunk mask, the
// snapshot and cloud-file listings on their own threads, and the seeding
// and backup commands' refusals.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/Exception.h"
#include "common/tBaseTimeDate.h"
#include "db/CmdResponseIface.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFilesIterator.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedTimeZone.h"

#include <atomic>
#include <vector>

using namespace syncmoduletest;

namespace {

const char* const kClass = "SyncTaskStatus";
const char* const kPath = "/status/sync";

// Keeps the outcome of one command for the test thread to read. Each callback stores its data
// first and raises the atomic counter last, so whoever sees the counter above zero also sees the
// complete answer or error.
class Client : public CmdResponseIface {
public:
    void cmdComplete(DataSet data) override {
        answer = data;
        ++answers;
    }
    void cmdError(int c, const std::string& t) override {
        code = c;
        text = t;
        ++answers;
    }
    // Counted as an answer too, so that an aborted command ends the wait in runOngoing().
    void cmdAborted() override { ++answers; }
    std::atomic<int> answers{0};
    DataSet answer;
    int code = 0;
    std::string text;
};

// A module whose portal listings the test gives.
class ListingModule : public TestSyncModule {
public:
    using TestSyncModule::TestSyncModule;
    // With failListing set it throws instead of answering, which lets a test follow an error from
    // the listing thread to the client.
    void listSnapshots(std::vector<std::string>& ids) override {
        if (failListing) throw Exception("Failed to fetch the list of snapshots");
        ids = snapshots;
    }
    // The second form gives a status for each snapshot number; listSuccessfulSnapshots() is tested
    // on it.
    void listSnapshots(std::map<long long, std::string>& byNumber) override { byNumber = statuses; }
    // Notes what was asked for as "snapshot:path" and opens nothing. The null result makes each
    // listing made through this module one that could not be read. The lock is needed because the
    // command calls this on its own thread while the test reads the notes.
    CloudFS::FilesIterator* listFiles(const std::string& snapshot, const std::string& path) override {
        std::lock_guard<std::mutex> lock(mLock);
        listed.push_back(snapshot + ":" + path);
        return nullptr;
    }
    // Expected in the notes wherever a command names no snapshot of its own.
    std::string getCurrentSnapshot() override { return "1700000000000"; }
    void runSeeding(const std::string& target, bool encrypt) override {
        seedings.push_back(target + (encrypt ? ":encrypted" : ":plain"));
    }
    // Offers a single volume, "usb" at "/media/usb"; any other name is unknown to the seeding
    // command.
    DataSet getSeedingTargetVolumes() override {
        DataSet list(DataSet::LIST, "name");
        DataSet volume(DataSet::OBJ, "SeedingVolume");
        volume.setAttribute("name", DataSet("usb"));
        volume.setAttribute("path", DataSet("/media/usb"));
        list.add(volume);
        return list;
    }
    // Returns a copy made under the lock, so the caller can look through it without holding the
    // mutex.
    std::vector<std::string> listedPaths() {
        std::lock_guard<std::mutex> lock(mLock);
        return listed;
    }

    std::vector<std::string> snapshots;
    std::map<long long, std::string> statuses;
    bool failListing = false;
    std::vector<std::string> seedings;

private:
    std::mutex mLock;
    std::vector<std::string> listed;
};

// A fixed listing of cloud entries.
class Entries : public CloudFilesIterator {
public:
    struct Entry {
        const char* name;
        FSUtils::fileType type;
        uint64_t size;
        int32_t mtime;
        const char* path = "";  // the folder holding it, from the backup's top
    };
    explicit Entries(std::vector<Entry> entries) : mEntries(std::move(entries)) {}
    // Puts the next entry into the iterator's shared mFile and answers false once the list is used
    // up. The one file object is overwritten at each step, so an entry must be used before the
    // next is asked for.
    bool nextImpl() override {
        if (mNext >= mEntries.size()) return false;
        const Entry& e = mEntries[mNext++];
        mFile->mName = e.name;
        mFile->mPath = e.path;
        mFile->mFileInfo.type = e.type;
        mFile->mFileInfo.size = e.size;
        mFile->mFileInfo.writeTime = e.mtime;
        return true;
    }

private:
    std::vector<Entry> mEntries;
    size_t mNext = 0;
};

class SyncTaskCommandsTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        listing = new ListingModule(database.db, true);
        module.reset(listing);
        // Gives the module a schedule object before startDatabase() is called.
        module->schedule = database.db->construct("Schedule");
        startDatabase();
    }
    // Runs the command in the calling thread, so a refusal reaches the test as an exception. The
    // manager takes a pointer to the parameters, hence the local copy, and a null pointer stands
    // for no parameters.
    DataSet run(const char* command, DataSet params = DataSet::NullDataSet) {
        DataSet p = params;
        return manager().execute(kClass, command, kPath, params == DataSet::NullDataSet ? nullptr : &p, nullptr);
    }
    // Runs the command through the ongoing path and waits for its answer.
    void runOngoing(const char* command, Client& client, DataSet params = DataSet::NullDataSet) {
        // The copy stays in scope until the wait below is over, so the parameters outlive a
        // command that works on another thread.
        DataSet p = params;
        manager().executeOngoing(kClass, command, kPath, params == DataSet::NullDataSet ? nullptr : &p, &client,
                                 nullptr);
        // Each poll also turns the fixture's loop, so that work waiting for the loop can go on
        // while the test waits.
        ASSERT_TRUE(agenttest::eventually([&] {
            loop();
            return client.answers.load() > 0;
        }));
    }
    static DataSet params(std::initializer_list<std::pair<const char*, DataSet>> fields) {
        DataSet out(DataSet::OBJ);
        for (const auto& f : fields) out.setAttribute(f.first, f.second);
        return out;
    }
    // Keeps the order of the list, so the tests check the order of the entries along with their
    // names.
    static std::vector<std::string> names(const DataSet& list) {
        std::vector<std::string> out;
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) out.push_back((*it).get("name").value(""));
        return out;
    }

    ListingModule* listing = nullptr;
};

TEST(SyncTaskSizeMaskTest, NearestPowerOfTwoOfTheSquareRoot) {
    // The mask is a power of two less one. The root of 2000000 is about 1414, nearer to 1024 than
    // to 2048, which gives 1023; that of 3000000 is about 1732, nearer to 2048, which gives 2047.
    // At the low end 15 still gives 1 and 16, with a root of exactly 4, gives 3. Zero and negative
    // sizes give the smallest mask, 1.
    struct Case {
        long long size;
        long long mask;
    } cases[] = {
        {0, 1},          {1, 1},          {15, 1},         {16, 3},         {1048576, 1023},
        {2000000, 1023}, {3000000, 2047}, {4194304, 2047}, {-5, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.mask, SyncManager::size2mask(c.size)) << c.size;
}

TEST_F(SyncTaskCommandsTest, SizeMaskCommandAnswersAnInteger) {
    EXPECT_EQ(1023, run("size2mask", params({{"size", DataSet(1048576)}})).intValue());
    // A command without a size answers as for size 0.
    EXPECT_EQ(1, run("size2mask").intValue());
}

TEST_F(SyncTaskCommandsTest, SnapshotsSkipCurrentAndNonNumbers) {
    // Fixes the time zone, as the timestamps compared below are written as local time.
    ScopedTimeZone utc("UTC");
    // An id stays only if the whole of it is a number that fits: "12ab" begins with digits but
    // goes, and the twenty nines are too large for 64 bits. A negative number is still a number,
    // so "-1000" stays. The order of the portal's list is kept.
    listing->snapshots = {"1700000000000", "current", "12ab", "", "99999999999999999999", "-1000", "1600000000500"};
    Client client;
    runOngoing("listSnapshots", client);
    ASSERT_EQ(0, client.code) << client.text;
    std::vector<std::string> ids;
    for (DataSet::Iterator it = client.answer.begin(); !it.atEnd(); ++it) {
        ids.push_back((*it).get("id").value(""));
        if (ids.back() == "1700000000000") {
            // The id counts milliseconds and the timestamp seconds: 1700000000000 / 1000 =
            // 1700000000.
            EXPECT_EQ(tDateTime(1700000000).strVal(true), (*it).get("timestamp").value(""));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"1700000000000", "-1000", "1600000000500"}), ids);
}

TEST_F(SyncTaskCommandsTest, AFailedSnapshotListingFailsTheCommand) {
    listing->failListing = true;
    Client client;
    runOngoing("listSnapshots", client);
    // The exception thrown while listing must not be lost on its thread: it comes back as error 1
    // with its message inside the client's text.
    EXPECT_EQ(1, client.code);
    EXPECT_NE(std::string::npos, client.text.find("Failed to fetch the list of snapshots"));
}

TEST_F(SyncTaskCommandsTest, CloudFilesOfTheTopNodeAndOfAFolder) {
    // The first "/root" is the tree's own top node and is cut off before the portal is asked, so
    // "/root/root/docs" is listed as "/root/docs". Only "/" and "/root/" answer the top node
    // itself; "/root" without the closing slash leaves nothing of the path and answers what lies
    // inside the node.
    struct Case {
        const char* path;
        const char* snapshot;
        const char* listed;
        bool rootNode;
    } cases[] = {
        {"/", nullptr, "1700000000000:/", true},
        {"/root/", "42", "42:/", true},
        {"/root", "42", "42:", false},
        {"/root/root/docs", nullptr, "1700000000000:/root/docs", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Client client;
        DataSet p = params({{"path", DataSet(c.path)}});
        // Where no snapshot is given the parameter is left out altogether, and the listing must
        // then use the current one.
        if (c.snapshot) p.setAttribute("snapshot", DataSet(c.snapshot));
        runOngoing("listCloudFiles", client, p);
        ASSERT_EQ(0, client.code) << client.text;
        // The module is the same for all cases, so the last note is the one this case made.
        EXPECT_EQ(std::string(c.listed), listing->listedPaths().back());
        if (c.rootNode) {
            ASSERT_EQ((std::vector<std::string>{"root"}), names(client.answer));
            DataSet root = client.answer.get("root");
            EXPECT_EQ(std::string("/root"), root.get("fullpath").value(""));
            EXPECT_EQ(std::string("folder"), root.get("type").value(""));
            EXPECT_FALSE(root.get("hasSubfolders").boolValue()) << "the listing could not be opened";
        } else {
            EXPECT_TRUE(names(client.answer).empty()) << "an unreadable folder is an empty list";
        }
    }
}

TEST_F(SyncTaskCommandsTest, CloudEntriesBecomeFolderRecords) {
    ScopedTimeZone utc("UTC");
    // Four entries of which three come through: "Device Configuration" is left out of the list. A
    // link is reported as a file, and a folder called "root" is kept like any other.
    Entries entries({{"root", FSUtils::DIR_TYPE, 0, 1700000000},
                     {"Device Configuration", FSUtils::DIR_TYPE, 0, 0},
                     {"a.txt", FSUtils::FILE_TYPE, 12, 1600000000},
                     {"link", FSUtils::LINK_TYPE, 4, 1600000001}});
    DataSet list = SyncManager::cloudFilesList("/root", "", &entries);
    EXPECT_EQ((std::vector<std::string>{"root", "a.txt", "link"}), names(list));
    struct Expect {
        const char* name;
        const char* type;
        const char* fullpath;
        long long size;
        long mtime;
    } expected[] = {
        {"root", "folder", "/root/root", 0, 1700000000},
        {"a.txt", "file", "/root/a.txt", 12, 1600000000},
        {"link", "file", "/root/link", 4, 1600000001},
    };
    for (const Expect& e : expected) {
        DataSet entry = list.get(e.name);
        EXPECT_EQ(std::string(e.type), entry.get("type").value(""));
        EXPECT_EQ(std::string(e.fullpath), entry.get("fullpath").value(""));
        // Set for each entry, the files among them, so the flag does not tell folders from files
        // here.
        EXPECT_TRUE(entry.get("hasSubfolders").boolValue());
        EXPECT_EQ(e.size, entry.get("size").intValue(0LL));
        EXPECT_EQ(tDateTime(e.mtime).strVal(true), entry.get("modificationTime").value(""));
    }
    Entries some({{"x", FSUtils::DIR_TYPE, 0, 0}});
    // For the top node the entries are not listed; they only show that there is something inside.
    // With an entry present hasSubfolders is true, whereas the null iterator in the test above
    // gave false.
    DataSet top = SyncManager::cloudFilesList("/", "/", &some);
    ASSERT_EQ((std::vector<std::string>{"root"}), names(top));
    EXPECT_TRUE(top.get("root").get("hasSubfolders").boolValue());
}

// A folder's listing names what it holds: the folder's own record, which
// the portal answers with it, is left out; a child named like its parent
// stays.
TEST_F(SyncTaskCommandsTest, AFolderIsNotListedInsideItself) {
    // The folder's own record is known by its full place, not by its name alone. When "/root/tmp"
    // is listed, the "tmp" held in "root" is that folder and is dropped, while the "tmp" held in
    // "root/tmp" lies at "/root/tmp/tmp" and stays.
    const struct {
        const char* path;
        const char* localPath;
        std::vector<Entries::Entry> entries;
        std::vector<std::string> names;
    } cases[] = {
        {"/root/root", "/root",
         {{"root", FSUtils::DIR_TYPE, 0, 0, ""}, {"tmp", FSUtils::DIR_TYPE, 0, 0, "root"}},
         {"tmp"}},
        {"/root/root/tmp", "/root/tmp",
         {{"tmp", FSUtils::DIR_TYPE, 0, 0, "root"},
          {"j89", FSUtils::DIR_TYPE, 0, 0, "root/tmp"},
          {"tmp", FSUtils::DIR_TYPE, 0, 0, "root/tmp"}},
         {"j89", "tmp"}},
        {"/root/root/tmp/docs", "/root/tmp/docs",
         {{"docs", FSUtils::DIR_TYPE, 0, 0, "root/tmp"}, {"a.txt", FSUtils::FILE_TYPE, 6, 0, "root/tmp/docs"}},
         {"a.txt"}},
    };
    for (const auto& c : cases) {
        Entries entries(c.entries);
        const DataSet list = SyncManager::cloudFilesList(c.path, c.localPath, &entries);
        EXPECT_EQ(c.names, names(list)) << c.path;
        // The full path is built on the path the command was given, with the top node's "/root"
        // still in front, so a client can send it back to list the next level.
        for (const std::string& name : c.names)
            EXPECT_EQ(std::string(c.path) + "/" + name, list.get(name.c_str()).get("fullpath").value("")) << c.path;
    }
}

TEST_F(SyncTaskCommandsTest, SuccessfulSnapshotsAreThoseWithStatusOk) {
    // Snapshot 200 drops out for its status. The others come back as text, in the rising order of
    // their numbers.
    listing->statuses = {{100, "Ok"}, {200, "Failed"}, {300, "Ok"}};
    std::vector<std::string> out;
    manager().listSuccessfulSnapshots(out);
    EXPECT_EQ((std::vector<std::string>{"100", "300"}), out);
}

TEST_F(SyncTaskCommandsTest, SeedingStartNamesAKnownVolume) {
    try {
        // The direct call lets the exception through, and the empty seedings list below shows that
        // the refusal came before any seeding started.
        run("seedingstart", params({{"volumeName", DataSet("nowhere")}}));
        FAIL() << "an unknown volume must be refused";
    } catch (const Exception& e) {
        EXPECT_STREQ("Failed to get path of volume nowhere", e.what());
    }
    EXPECT_TRUE(listing->seedings.empty());
    // The volume's name is turned into its path, and without "shouldEncrypt" the seeding is
    // encrypted; only an explicit false makes it plain.
    run("seedingstart", params({{"volumeName", DataSet("usb")}}));
    run("seedingstart", params({{"volumeName", DataSet("usb")}, {"shouldEncrypt", DataSet(false)}}));
    EXPECT_EQ((std::vector<std::string>{"/media/usb:encrypted", "/media/usb:plain"}), listing->seedings);

    // The ongoing path answers the refusal as the command's error.
    Client client;
    // The same refusal comes back through the client as error 1, with nothing added to the
    // message.
    runOngoing("seedingstart", client, params({{"volumeName", DataSet("gone")}}));
    EXPECT_EQ(1, client.code);
    EXPECT_EQ("Failed to get path of volume gone", client.text);
}

TEST_F(SyncTaskCommandsTest, StartDuringARunIsRefusedThroughTheOngoingPath) {
    configure(600);
    manager().setTask(0);
    // Puts the manager in its running state directly, so the refusal can be tested without a real
    // backup under way.
    ASSERT_TRUE(manager().askToRun());
    Client client;
    runOngoing("start", client);
    EXPECT_EQ(1, client.code);
    EXPECT_EQ("Cannot start backup: A backup task is already running", client.text);
    // Takes back the running state set by askToRun(), so that the manager is idle again when the
    // fixture is taken down.
    manager().doneRunning();
}

}  // namespace
