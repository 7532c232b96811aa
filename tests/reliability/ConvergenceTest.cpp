// Two users work on one synced folder at once, one on each device (making,
// writing, appending to, deleting, renaming and moving files and folders)
// while either device's portal link drops or is held and comes back. Once
// they stop and the links are back: both trees are the same, every version
// a user wrote and no user replaced or removed is on both devices (as the
// file or as a conflict copy), every deletion the portal accepted is of a
// path a user removed, and both devices then stay quiet.
//
// Seeds: ZOVRA_CONVERGENCE_SEEDS, a list of seeds and ranges ("7,12",
// "1-200"); by default a few. A failing case names its seed; run it again
// with ZOVRA_CONVERGENCE_SEEDS=<seed>: the same work is drawn, though the
// agents' timing, and so what each user finds, may differ.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using reliability::Device;
using reliability::sha256;
using reliability::Tree;
using reliability::treeOf;
using reliability::TwoDevicesTest;

std::vector<unsigned> seeds() {
    const char* given = std::getenv("ZOVRA_CONVERGENCE_SEEDS");
    std::istringstream list(given && *given ? given : "1-5,8,12,16");
    std::vector<unsigned> found;
    for (std::string item; std::getline(list, item, ',');) {
        const auto dash = item.find('-');
        const unsigned first = unsigned(std::stoul(item.substr(0, dash)));
        const unsigned last = dash == std::string::npos ? first : unsigned(std::stoul(item.substr(dash + 1)));
        for (unsigned seed = first; seed <= last; ++seed) found.push_back(seed);
    }
    return found;
}

bool isConflictCopy(const std::string& path) { return path.find(" Conflict On ") != std::string::npos; }

std::string in(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string joined(const std::string& path, const std::string& name) {
    std::string dir = path;
    while (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return in(dir, name);
}

bool under(const std::string& path, const std::string& dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// What the users did, as the checks need it.
struct Record {
    std::set<std::string> written;  // SHA-256 of every version a user wrote
    std::set<std::string> removed;  // paths a user deleted or renamed away
    std::vector<std::pair<std::string, std::string>> folderMoves;  // from, to

    // Whether a user removed what the path names: a device lists a
    // deletion under the path the file has there by then, after the folder
    // moves either user made, before or after it.
    bool removedByAUser(const std::string& path) const {
        std::set<std::string> seen{path};
        std::vector<std::string> open{path};
        while (!open.empty() && seen.size() < 10000) {
            const std::string at = open.back();
            open.pop_back();
            if (removed.count(at)) return true;
            for (const auto& move : folderMoves)
                if (at.rfind(move.second + "/", 0) == 0) {
                    const std::string earlier = move.first + at.substr(move.second.size());
                    if (seen.insert(earlier).second) open.push_back(earlier);
                }
        }
        return false;
    }
};

// One user's random operations on one device's folder.
class User {
public:
    User(Device& device, std::mt19937& random, Record& record) : mDevice(device), mRandom(random), mRecord(record) {}

    void operate(int step) {
        std::vector<std::string> files, dirs{""};
        for (const auto& entry : treeOf(mDevice.folder)) {
            if (isConflictCopy(entry.first)) continue;
            (entry.second == "dir" ? dirs : files).push_back(entry.first);
        }
        const std::string tag = mDevice.name + "-" + std::to_string(step);
        const int kind = files.empty() ? int(mRandom() % 2) : int(mRandom() % 10);
        switch (kind) {
        case 0:
            write(in(pick(dirs), "f-" + tag + ".txt"), "made by " + tag + std::string(mRandom() % 4000, 'm'));
            break;
        case 1:
            write(in(in(pick(dirs), "d-" + tag), "first.txt"), "nested by " + tag);
            break;
        case 2:
        case 3:
            write(pick(files), "written by " + tag + std::string(mRandom() % 4000, 'w'));
            break;
        case 4: {
            const std::string file = pick(files);
            std::error_code ec;
            if (fs::is_regular_file(mDevice.path(file), ec)) write(file, mDevice.read(file) + " appended by " + tag);
            break;
        }
        case 5:
            remove(pick(files));
            break;
        case 6: {
            const std::string from = pick(files);
            move(from, in(fs::path(from).parent_path().string(), "r-" + tag + ".txt"));
            break;
        }
        case 7: {
            const std::string from = pick(files);
            move(from, in(pick(dirs), fs::path(from).filename().string()));
            break;
        }
        case 8: {  // a folder renamed in place, or moved into another one outside it
            if (dirs.size() < 2) break;
            const std::string from = dirs[1 + mRandom() % (dirs.size() - 1)];
            const std::string into = pick(dirs);
            if (mRandom() % 2 || under(into, from))
                move(from, in(fs::path(from).parent_path().string(), "rd-" + tag));
            else
                move(from, in(into, fs::path(from).filename().string()));
            break;
        }
        default:
            if (dirs.size() > 1 && mRandom() % 3 == 0) remove(dirs[1 + mRandom() % (dirs.size() - 1)]);
            break;
        }
    }

private:
    const std::string& pick(const std::vector<std::string>& from) { return from[mRandom() % from.size()]; }

    void write(const std::string& relative, const std::string& contents) {
        mDevice.write(relative, contents);
        mRecord.written.insert(sha256(contents));
    }

    void remove(const std::string& relative) {
        for (const std::string& path : mDevice.remove(relative)) mRecord.removed.insert(path);
    }

    void move(const std::string& from, const std::string& to) {
        std::error_code ec;
        if (from == to || fs::exists(mDevice.path(to), ec)) return;
        const std::vector<std::string> before = pathsUnder(from);
        fs::rename(mDevice.path(from), mDevice.path(to), ec);
        if (ec) return;
        mDevice.note("move " + from + " to " + to);
        mRecord.removed.insert(before.begin(), before.end());
        if (fs::is_directory(mDevice.path(to), ec)) mRecord.folderMoves.emplace_back(from, to);
    }

    std::vector<std::string> pathsUnder(const std::string& relative) {
        std::vector<std::string> found{relative};
        std::error_code ec;
        if (fs::is_directory(mDevice.path(relative), ec))
            for (const auto& entry : treeOf(mDevice.path(relative))) found.push_back(relative + "/" + entry.first);
        return found;
    }

    Device& mDevice;
    std::mt19937& mRandom;
    Record& mRecord;
};

class Convergence : public TwoDevicesTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void link(const Device& device, const char* state) {
        portal->command({{"cmd", "sync_link"}, {"device", device.name}, {"state", state}});
    }

    // Entries since the mark that move data or names, but for the barrier
    // files: changes the portal pulled, uploads, and answers of a device's
    // wait that carried records.
    std::vector<std::string> activitySince(int mark) {
        std::vector<std::string> seen;
        for (const JsonValue& e : portal->log({}, mark)) {
            const std::string kind = e.get("kind", "");
            bool moved = (kind == "sync_change" || kind == "sync_upload") && !isBarrier(e.get("name", ""));
            if (kind == "sync_feed_answer")
                for (const JsonValue& folder : e["folders"].asArray())
                    for (const JsonValue& item : folder["records"].asArray()) moved |= !isBarrier(item.get("name", ""));
            if (moved) seen.push_back(e.dump());
        }
        return seen;
    }

    static bool isBarrier(const std::string& name) { return name.rfind("barrier-", 0) == 0; }

    Tree withoutBarriers(Tree tree) {
        for (auto it = tree.begin(); it != tree.end();) it = isBarrier(it->first) ? tree.erase(it) : std::next(it);
        return tree;
    }

    // Waits until both trees are the same and then stay so, with nothing
    // moving, while files pass one way, back and the first way again (each
    // pass outlasts the agents' settle time and their retry of failed
    // versions, so what was still owed would have moved by the end); false
    // (and why, in mWhy) when that never comes.
    bool settled() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(6);
        while (std::chrono::steady_clock::now() < until) {
            if (!converged()) {
                mWhy = "the trees never became the same";
                continue;
            }
            const Tree before = withoutBarriers(treeOf(a.folder));
            const int mark = portal->mark();
            const bool passed = barrier(a, b) && barrier(b, a) && barrier(a, b);
            const std::vector<std::string> activity = activitySince(mark);
            if (passed && activity.empty() && withoutBarriers(treeOf(a.folder)) == before &&
                withoutBarriers(treeOf(b.folder)) == before)
                return true;
            mWhy = !passed ? "a barrier file did not pass"
                           : activity.empty() ? "a tree changed while nothing moved" : "not quiet: " + activity.front();
        }
        return false;
    }

    std::string treeDiff() {
        const Tree left = treeOf(a.folder), right = treeOf(b.folder);
        std::string out;
        for (const auto& entry : left)
            if (!right.count(entry.first) || right.at(entry.first) != entry.second) out += "  A only: " + entry.first + "\n";
        for (const auto& entry : right)
            if (!left.count(entry.first) || left.at(entry.first) != entry.second) out += "  B only: " + entry.first + "\n";
        return out;
    }

    std::string mWhy;
};

TEST_P(Convergence, BothTreesMeetAndStayQuiet) {
    const unsigned seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: ZOVRA_CONVERGENCE_SEEDS=" + std::to_string(seed) + ")");
    std::mt19937 random(seed);
    // A device may ask for a file by its identity after the other user's
    // deletion of it reached the portal: "No such file" is the portal's
    // answer to that race, not a fault of the asking device.
    portal->allowRefusals({{"kind", "refusal"}, {"msg_type", 136}, {"code", 1006}});
    Record record;
    User userA(a, random, record), userB(b, random, record);
    std::map<std::string, const char*> links;
    const int rounds = reliability::fullSuite() ? 40 : 12;
    int step = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int n = int(random() % 5); n >= 0; --n) (random() % 2 ? userA : userB).operate(++step);
        Device& device = random() % 2 ? a : b;
        switch (random() % 6) {
        case 0:
            link(device, links[device.name] ? "restore" : "drop");
            links[device.name] = links[device.name] ? nullptr : "drop";
            break;
        case 1:
            link(device, links[device.name] ? "restore" : "hold");
            links[device.name] = links[device.name] ? nullptr : "hold";
            break;
        case 2: {  // let some of the work through before the next
            const int mark = portal->mark();
            eventually([&] { return !portal->log({{"kind", "sync_change"}}, mark).empty(); }, 20000);
            break;
        }
        default:
            break;
        }
    }
    for (const auto& held : links)
        if (held.second) portal->command({{"cmd", "sync_link"}, {"device", held.first}, {"state", "restore"}});

    ASSERT_TRUE(settled()) << mWhy << "\n" << treeDiff() << diagnostics();

    const Tree tree = treeOf(a.folder);
    std::set<std::string> present;
    for (const auto& entry : tree) present.insert(entry.second);
    for (const std::string& version : record.written) {
        if (a.replaced.count(version) || b.replaced.count(version)) continue;
        EXPECT_TRUE(present.count(version)) << "a version a user wrote is lost: " << version;
    }
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
    for (const JsonValue& deletion : deletionRecords()) {
        const std::string path = joined(deletion.get("path", ""), deletion.get("name", ""));
        EXPECT_TRUE(record.removedByAUser(path)) << "deleted at the portal but by no user: " << path;
    }
    if (HasFailure()) std::cout << diagnostics();
    for (const auto& entry : tree)
        if (isConflictCopy(entry.first)) std::cout << "conflict copy: " << entry.first << "\n";
}

auto seedName = [](const auto& info) { return std::to_string(info.param); };

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::ValuesIn(seeds()), seedName);

}  // namespace
