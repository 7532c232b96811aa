/*
 * Runs two agents against one shared portal. SetUp starts the portal, lets prepare() lay mounts
 * and then starts both agents; a case changes files through Device and polls until the trees
 * agree; TearDown counts while the portal still answers, then ends agents, portal and mounts in
 * that order. Device keeps the hashes of what its user overwrote or removed, and lostVersions()
 * looks for stored versions that are neither among those nor on a disk. Changes go through the
 * device's folder, while contents about to be replaced are read through rawFolder, which
 * mountFaultFs() points past the fault layer.
 */
#include "tests/reliability/TwoDevices.h"

#include "tests/reliability/ReliabilityTable.h"
#include "tests/support/DataSetText.h"
#include "tests/support/Eventually.h"
#include "tests/support/faultfs/PrivateMounts.h"

#include "common/AAPITypes.h"

#include <openssl/evp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace reliability {

namespace fs = std::filesystem;

namespace {

const char kUser[] = "rel-user";
const char kPassword[] = "rel password";

// Looks at the whole relative path, so a file inside a folder with such a name counts too.
bool isConflictCopy(const std::string& path) { return path.find(" Conflict On ") != std::string::npos; }

}  // namespace

// Gives lowercase hex, high half of each byte first: 0xAF becomes "af". lostVersions() compares
// these strings with the catalogue's directly, so the form must stay the same as the portal's.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool fullSuite() {
    // Null when the variable is unset, which must not reach std::string.
    const char* wanted = std::getenv("ZOVRA_RELIABILITY");
    return wanted && std::string(wanted) == "full";
}

// Errors end the walk through ec instead of throwing, so a missing root gives an empty tree. Links
// are tested for first because is_directory() and is_regular_file() follow them; the walk itself
// does not descend into a linked folder.
Tree treeOf(const std::string& root) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Lexically: fs::relative resolves links, naming a link by its target.
        const std::string relative = it->path().lexically_relative(root).string();
        // Matches anywhere in the path, so what lies inside a folder of that name is left out
        // along with the folder.
        if (relative.find(".zovra") != std::string::npos) continue;
        // A link is its target's text, as the portal stores it, never the
        // file it points to.
        if (it->is_symlink(ec))
            tree[relative] = "link " + sha256(fs::read_symlink(it->path(), ec).string());
        else if (it->is_directory(ec))
            tree[relative] = "dir";
        else if (it->is_regular_file(ec))
            tree[relative] = sha256(agenttest::slurp(it->path().string()));
    }
    return tree;
}

void Device::note(const std::string& what) {
    char stamp[32] = "";
    // Seconds and milliseconds come from this one reading, so they cannot fall on different sides
    // of a second's turn.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm local;
    if (localtime_r(&seconds, &local)) std::strftime(stamp, sizeof stamp, "%T", &local);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    journal.push_back(std::string(stamp) + "." + std::to_string(millis) + " " + what);
}

void Device::write(const std::string& relative, const std::string& contents) {
    const fs::path target = path(relative);
    fs::create_directories(target.parent_path());
    std::error_code ec;
    std::string was = "new";
    // The old contents must be hashed before the stream below truncates the file; without that
    // entry in `replaced`, the overwritten version would later count as lost.
    if (fs::exists(rawFolder + "/" + relative, ec)) {
        was = sha256(agenttest::slurp(rawFolder + "/" + relative));
        replaced.insert(was);
    }
    // The stream is a temporary, closed at the end of this statement, so the bytes have left its
    // buffer before the journal says so.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << contents;
    note("write " + relative + " " + sha256(contents) + " over " + was);
}

// Each file's contents are read just before it goes, not in a look at the
// whole tree first: a file the agent puts into the folder meanwhile is one
// the user removed too, not one lost.
std::vector<std::string> Device::remove(const std::string& relative) {
    // Holds children before their folder: removing d with one file x in it gives d/x, then d. When
    // a step fails the list still names what went before it.
    std::vector<std::string> gone;
    std::error_code ec;
    const std::string raw = rawFolder + "/" + relative;
    // Looks at the link itself, so a link to a folder is unlinked and its target's files stay. A
    // path that is not there ends here with an empty list.
    const fs::file_status status = fs::symlink_status(raw, ec);
    if (ec) return gone;
    if (fs::is_directory(status)) {
        // The names are gathered before anything is removed, since changing a folder during its
        // own iteration may skip or repeat entries.
        std::vector<std::string> names;
        for (auto it = fs::directory_iterator(raw, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            names.push_back(it->path().filename().string());
        for (const std::string& name : names) {
            const std::vector<std::string> under = remove(relative + "/" + name);
            gone.insert(gone.end(), under.begin(), under.end());
        }
        // Fails when an entry could not be removed or a new one came in after the listing; the
        // folder then stays and is not reported.
        if (::rmdir(path(relative).c_str()) != 0) return gone;
        note("remove " + relative);
    } else {
        const std::string was = sha256(agenttest::slurp(raw));
        // The hash goes into `replaced` only after the unlink worked, so a file whose removal was
        // refused is still owed to the disks.
        if (::unlink(path(relative).c_str()) != 0) return gone;
        replaced.insert(was);
        note("remove " + relative + " " + was);
    }
    gone.push_back(relative);
    return gone;
}

std::string Device::read(const std::string& relative) const { return agenttest::slurp(path(relative)); }

bool Device::exists(const std::string& relative) const {
    std::error_code ec;
    return fs::exists(path(relative), ec);
}

void TwoDevicesTest::SetUp() {
    begun = std::chrono::steady_clock::now();
    portal = std::make_unique<TestPortal>();
    link = std::make_unique<AgentPortal>(*portal);
    // The portal's details of the folder give its address in the portal.
    TestPortal::Route details;
    details.method = "POST";
    details.path = "";
    details.body = "<obj><att id=\"updatedFolders\"><list><obj><att id=\"rc\"><val>0</val></att><att id=\"id\"><val>" +
                   std::to_string(kFolder) + "</val></att><att id=\"cumuloUrl\"><val>/Docs</val></att>"
                   "<att id=\"folderEntry\"><obj><att id=\"name\"><val>Docs</val></att></obj></att></obj></list></att>"
                   "</obj>";
    portal->route(details, "getUpdatedFoldersList");
    // Must come before the agents start, because a mount laid over a root later would hide what
    // the agent had already opened there.
    prepare();
    // A skip or a fatal failure inside prepare() returns from prepare() alone, so SetUp has to
    // stop by itself or the agents would start on an unprepared root.
    if (IsSkipped() || HasFatalFailure()) return;
    portal->command({{"cmd", "sync_relay"},
                     {"devices", JsonValue::Array{a.name, b.name}},
                     {"folders", JsonValue::Array{kFolder}}});
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
}

void TwoDevicesTest::TearDown() {
    // Counting needs the portal and both folders, so it comes before anything is taken down. Cases
    // that failed, were skipped or called record() themselves add no line here.
    if (!recorded && !HasFailure() && !IsSkipped()) record();
    for (Device* device : {&a, &b}) {
        device->client.disconnect();
        device->agent.terminate();
    }
    // The link was built on the portal, so it goes first.
    link.reset();
    portal.reset();
    // Last mounted goes first, so a mount inside another is gone before the outer one. MNT_DETACH
    // takes the mount out of the tree even while something still holds it open.
    for (auto it = ownMounts.rbegin(); it != ownMounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

void TwoDevicesTest::mountFaultFs(Device& device) {
    // The reason private mounts are refused comes first; faultfs is asked about only when there is
    // none.
    const std::string refusal =
        privatemounts::refusal().empty() ? FaultFsMount::unavailable() : privatemounts::refusal();
    if (!refusal.empty()) GTEST_SKIP() << "faultfs FUSE mode: " << refusal;
    const std::string backing = device.home / "backing";
    fs::create_directories(backing + "/Docs");
    fs::create_directories(device.root);
    // Writes an empty list, so the file is there and no fault applies when the layer comes up.
    listFaults(device, {});
    auto mount = std::make_unique<FaultFsMount>(backing, device.root, device.faults, device.home / "faults.hits",
                                                device.home / "faultfs.log");
    ASSERT_TRUE(mount->mounted()) << mount->failure();
    // From here on write() and remove() read old contents from the backing folder, where a listed
    // fault cannot spoil the hash.
    device.rawFolder = backing + "/Docs";
    mounts[device.name] = std::move(mount);
}

void TwoDevicesTest::listFaults(Device& device, const std::vector<std::pair<std::string, std::string>>& faults) {
    // Truncates, so each call replaces the former list. A case that wants two faults at once must
    // pass both in one call.
    std::ofstream out(device.faults, std::ios::trunc);
    for (const auto& fault : faults) out << fault.first << " " << device.path(fault.second) << "\n";
}

// A skip here returns from this helper alone; a caller with more steps must check IsSkipped()
// itself.
void TwoDevicesTest::mountTmpfs(const std::string& at, int mebibytes) {
    if (!privatemounts::refusal().empty()) GTEST_SKIP() << "tmpfs: " << privatemounts::refusal();
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "tmpfs refused: " << std::strerror(errno);
    // Entered only after the mount succeeded, so TearDown does not unmount a path that was never
    // mounted.
    ownMounts.push_back(at);
}

void TwoDevicesTest::bindMount(const std::string& from, const std::string& at) {
    if (!privatemounts::refusal().empty()) GTEST_SKIP() << "bind mount: " << privatemounts::refusal();
    // A bind mount needs both ends to exist already.
    fs::create_directories(from);
    fs::create_directories(at);
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mount refused: " << std::strerror(errno);
    ownMounts.push_back(at);
}

void TwoDevicesTest::mountExt4(const std::string& image, const std::string& at, int mebibytes) {
    if (!privatemounts::refusal().empty()) GTEST_SKIP() << "ext4 image: " << privatemounts::refusal();
    if (agenttest::shell("command -v mkfs.ext4").empty()) GTEST_SKIP() << "mkfs.ext4 is not installed";
    fs::create_directories(at);
    // An image already there is mounted as it is, with its files, and the size is then ignored;
    // this lets a case unmount a disk and bring the same one back. -F makes mkfs.ext4 take a plain
    // file without asking.
    if (!fs::exists(image) &&
        std::system(("truncate -s " + std::to_string(mebibytes) + "M '" + image + "' && mkfs.ext4 -q -F '" + image +
                     "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no ext4 image could be made";
    // Goes through the mount program because the system call alone does not set up a loop device
    // for an image file.
    if (std::system(("mount -o loop '" + image + "' '" + at + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "loop mount refused";
    ownMounts.push_back(at);
}

// A remount changes the limit of the live file system and keeps its files. The kernel refuses a
// size below what is in use, which fails the assertion.
void TwoDevicesTest::resizeTmpfs(const std::string& at, int mebibytes) {
    const std::string options = "size=" + std::to_string(mebibytes) + "m";
    ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0) << std::strerror(errno);
}

void TwoDevicesTest::unmount(const std::string& at) {
    ASSERT_EQ(::umount2(at.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    // TearDown must not unmount this path a second time, as that could take away a mount lying
    // beneath. The path has to be spelled as it was when mounted by one of the helpers above, or
    // there is no entry to erase.
    ownMounts.erase(std::find(ownMounts.begin(), ownMounts.end(), at));
}

void TwoDevicesTest::withoutReadingEverything(Device& device) {
    if (agenttest::shell("command -v setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    // When root executes a program it gains its inheritable set together with the bounding set, so
    // the two capabilities must be missing from both.
    device.agent.useLauncher({"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"});
}

void TwoDevicesTest::start(Device& device, bool syncing) {
    // Must be asked before the agent runs: an existing database marks a device that was set up
    // earlier, for which sign-in and configuration are left out.
    const bool fresh = !fs::exists(device.agent.dbFile());
    // Taken before the start, so that after a restart the wait at the end cannot be met by the
    // relay entry of the earlier connection.
    const int mark = portal->mark();
    device.agent.usePortal(*link);
    device.agent.start({}, {{"ZOVRA_SYNC_CACHE_ROOT", device.home / "cache"}});
    ASSERT_TRUE(device.agent.connect(device.client)) << device.agent.output();
    if (fresh) {
        TestPortal::Account account;
        account.user = kUser;
        account.password = kPassword;
        account.device = device.name;
        account.secret = device.name + "-secret";
        account.uid = device.uid;
        account.login["services"] = TestPortal::Account::subscriptions({"Cloud folders"});
        // The portal has to know the account and its folders before the sign-in below asks for
        // them.
        portal->account(account);
        JsonValue::Object folder{{"folderID", std::to_string(kFolder)}};
        if (attributeSync) folder["answer"] = JsonValue::Object{{"enableSyncWinNtExtendedAttributes", "true"}};
        portal->command({{"cmd", "sync_folders"}, {"device", device.name}, {"folders", JsonValue::Array{folder}}});
        ASSERT_EQ(agenttest::signIn(device.client, kUser, kPassword), 200) << device.agent.output();
    }
    ASSERT_TRUE(eventually([&] {
        return datasettest::text(agenttest::apiGet(device.client, "/status/services/ZovraPortal"),
                                 "connectionState") == "Connected";
    })) << device.agent.output();
    if (fresh) {
        // The folders only once connected: the engine attaches what it finds then.
        fs::create_directories(device.folder);
        ASSERT_EQ(agenttest::apiPut(device.client, "/config/cloudsync/path", "<val>" + device.root + "</val>"), 200)
            << device.agent.output();
        // Failed transfers are tried again within seconds, not the hour a
        // user's agent waits, so that cases end soon after a fault is lifted.
        for (const char* interval : {"sendExceptionsIntervalInSeconds", "sendLockedFolderExceptionsIntervalInSeconds"})
            ASSERT_EQ(agenttest::apiPut(device.client, std::string("/config/cloudsync/") + interval, "<val>5</val>"),
                      200)
                << device.agent.output();
        const std::string list =
            "<obj class=\"MultiFoldersListTopic\"><att id=\"foldersList\"><list><obj><att id=\"id\"><val>" +
            std::to_string(kFolder) + "</val></att><att id=\"name\"><val>Docs</val></att><att id=\"isEnabled\">"
            "<val>true</val></att><att id=\"localFolder\"><val>" + device.folder + "</val></att></obj></list></att></obj>";
        ASSERT_EQ(agenttest::apiPut(device.client, "/config/cloudsync/multiFoldersListTopic", list), 200)
            << device.agent.output();
        // Sync is switched on last, once the root, the retry intervals and the folder list are in
        // place.
        ASSERT_EQ(agenttest::apiPut(device.client, "/config/cloudsync/mode", "<val>enabled</val>"), 200)
            << device.agent.output();
    }
    if (!syncing) return;
    // The wait reports its timeout by throwing; caught here, it becomes a fatal failure that
    // carries the logs of both agents.
    try {
        portal->waitFor({{"kind", "sync_relay"}, {"device", device.name}}, 1, 240, mark);
    } catch (const std::runtime_error& error) {
        FAIL() << device.name << ": no sync connection relayed: " << error.what() << "\n" << diagnostics();
    }
}

void TwoDevicesTest::stop(Device& device) {
    device.client.disconnect();
    EXPECT_EQ(device.agent.terminate(), 0) << device.agent.output();
}

void TwoDevicesTest::kill(Device& device) {
    // Inside this method the plain name kill means the method itself, so the system call needs its
    // leading colons. The exit is then waited for, so the process is gone before start() may run
    // it again; its status is ignored, as a killed agent has no clean one.
    device.client.disconnect();
    ::kill(device.agent.pid(), SIGKILL);
    device.agent.waitExit();
}

bool TwoDevicesTest::barrier(Device& from, Device& to) {
    // The counter makes each name new, barrier-1.txt and then barrier-2.txt, so a file from an
    // earlier call cannot satisfy the wait. The files stay in both trees.
    const std::string name = "barrier-" + std::to_string(++barriers) + ".txt";
    from.write(name, name);
    return eventually([&] { return to.exists(name); });
}

bool TwoDevicesTest::eventually(const std::function<bool()>& condition, int timeoutMs) {
    return agenttest::eventually(condition, timeoutMs);
}

// Walks and hashes both trees anew at each poll. As the trees must be equal, checking `expected`
// against one of them is enough, and further entries such as barrier files do no harm. With
// nothing expected, two empty folders agree at once.
bool TwoDevicesTest::converged(const Tree& expected) {
    return eventually([&] {
        const Tree left = treeOf(a.folder);
        if (left != treeOf(b.folder)) return false;
        for (const auto& entry : expected) {
            auto found = left.find(entry.first);
            if (found == left.end() || found->second != entry.second) return false;
        }
        return true;
    });
}

std::string TwoDevicesTest::folderStatus(Device& device) {
    AAPITestResponse response;
    const std::string command =
        "<obj><att id=\"name\"><val>getCloudSyncFolderStatus</val></att><att id=\"param\"><obj>"
        "<att id=\"folderPath\"><val>" + device.folder + "</val></att></obj></att></obj>";
    // A failed request becomes a text unlike a status, so a caller polling for one can go on while
    // the agent is not answering.
    if (!device.client.request(AAPI_POST, "/config/cloudsync", command, response) || response.status != 200)
        return "<no answer>";
    return datasettest::text(DataSet::fromXML(response.body), "status");
}

std::vector<std::string> TwoDevicesTest::uploadsFrom(const Device& device, int since) {
    // Upload entries are matched to a device by connection number. The relay entries are read from
    // the whole log, not from `since`, because a connection opened before that mark may still
    // carry uploads after it.
    std::set<int> connections;
    for (const JsonValue& e : portal->log({{"kind", "sync_relay"}, {"device", device.name}}))
        connections.insert(e["conn"].asInt());
    std::vector<std::string> files;
    for (const JsonValue& e : portal->log({{"kind", "sync_upload"}}, since))
        if (connections.count(e["conn"].asInt())) files.push_back(e["path"].asString() + "/" + e["name"].asString());
    return files;
}

std::vector<JsonValue> TwoDevicesTest::deletionRecords() {
    return portal->command({{"cmd", "sync_deletions"}, {"folder", kFolder}})["deletions"].asArray();
}

int TwoDevicesTest::deletions() { return int(deletionRecords().size()); }

JsonValue TwoDevicesTest::catalogue() { return portal->command({{"cmd", "sync_catalogue"}, {"folder", kFolder}}); }

// Checks each stored version, not just the newest. If A writes v1 and then v2, v1 is in A's
// `replaced` and v2 on a disk, so neither is lost; a v1 overwritten by an agent instead would be
// reported.
std::vector<std::string> TwoDevicesTest::lostVersions() {
    std::set<std::string> accountedFor;
    for (const Device* device : {&a, &b}) {
        for (const auto& entry : treeOf(device->folder)) {
            // treeOf() puts "link " before a link's hash; those five characters are cut off to
            // compare with the catalogue's bare hash. The "dir" entries also get in but equal no
            // hash.
            const bool link = entry.second.rfind("link ", 0) == 0;
            accountedFor.insert(link ? entry.second.substr(5) : entry.second);
        }
        accountedFor.insert(device->replaced.begin(), device->replaced.end());
    }
    std::vector<std::string> lost;
    const JsonValue stored = catalogue();
    for (const JsonValue& file : stored["files"].asArray())
        for (const JsonValue& version : file["versions"].asArray()) {
            // Folders, like empty files, hold no bytes to lose.
            if (version["deleted"].asBool() || version["sha256"].isNull() || version["sha256"].asString() == sha256(""))
                continue;
            if (accountedFor.count(version["sha256"].asString())) continue;
            lost.push_back(file["path"].asString() + "/" + file["name"].asString() + "@" +
                           version.get("gvsn_device", "") + ":" + std::to_string(version["gvsn_version"].asInt()));
        }
    return lost;
}

// Looks at each device separately, so one conflict copy that has reached both counts as two.
int TwoDevicesTest::conflictCopies() {
    int count = 0;
    for (const Device* device : {&a, &b})
        for (const auto& entry : treeOf(device->folder)) count += isConflictCopy(entry.first);
    return count;
}

void TwoDevicesTest::record() {
    // Set first, so TearDown adds no second line when a case calls this itself.
    recorded = true;
    Row row;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    row.name = std::string(info->test_suite_name()) + "." + info->name();
    row.deletions = deletions();
    row.filesLost = int(lostVersions().size());
    row.conflictCopies = conflictCopies();
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    Table::instance().add(row);
}

std::string TwoDevicesTest::diagnostics() {
    std::ostringstream out;
    // Entries of kind "frame" and "request" are left out of the message; one without a kind is
    // kept.
    for (const JsonValue& e : portal->log())
        if (e.get("kind", "") != "frame" && e.get("kind", "") != "request") out << e.dump() << "\n";
    for (const Device* device : {&a, &b}) {
        out << "--- " << device->name << "'s user\n";
        for (const std::string& line : device->journal) out << line << "\n";
    }
    out << "--- catalogue\n" << catalogue().dump() << "\n";
    out << "--- " << a.name << "\n" << a.agent.output() << "--- " << b.name << "\n" << b.agent.output();
    return out.str();
}

}  // namespace reliability
