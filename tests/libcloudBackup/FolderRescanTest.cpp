// A full rescan of a recorded tree after one change on disk: what the
// files table and the knowledge show afterwards, case by case. Everything
// the change did not touch keeps its row as it was, and a rescan that
// finds nothing to change commits nothing.
#include "tests/libcloudBackup/FolderScanSupport.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

using namespace foldertest;

namespace {

class RescanFixture;

struct RescanCase {
    const char* name;
    bool syncAttributes;
    std::function<void(RescanFixture&)> change;
    // Places as path/name, in the order the fixture reads them.
    std::vector<std::string> gone;     // live rows that became tombstones
    std::vector<std::string> renewed;  // live rows with a version of this rescan
    std::vector<std::string> added;    // live rows the rescan made
    // A place whose item moved, and where its row must follow.
    std::string movedFrom, movedTo;
};

void PrintTo(const RescanCase& rescan, std::ostream* out) { *out << rescan.name; }

const std::vector<std::string> kTree = {"keep.txt", "size.txt", "time.txt", "gone.txt",      "mode.txt", "old.txt",
                                        "lower.txt", "dir/",    "dir/a.txt", "dir/sub/", "dir/sub/b.txt"};

class RescanFixture : public FolderScanFixture {
public:
    using FolderScanFixture::full;
    using FolderScanFixture::fullScan;
    using FolderScanFixture::make;
    using FolderScanFixture::run;
    struct stat stamp(const std::string& relative) {
        struct stat item {};
        EXPECT_EQ(0, ::stat(full(relative).c_str(), &item)) << relative;
        return item;
    }
    void setTime(const std::string& relative, const timespec& when) {
        const timespec both[2] = {when, when};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, full(relative).c_str(), both, 0)) << relative;
    }
    void rename(const std::string& from, const std::string& to) {
        ASSERT_EQ(0, ::rename(full(from).c_str(), full(to).c_str())) << from << " -> " << to;
    }
    // The inode the item that takes a removed one's place gets: a fresh one,
    // or one the removal freed (the removed item's own or a child's).
    static constexpr const char* kFresh = "";
    // The item at `place` removed with all below it and `build` made there.
    // It is built beside first, so that it cannot take an inode the removal
    // frees; the row of `reusedFrom` (a removed item) is then given the
    // inode of `takenBy` (a new one, `place` unless named), as a file system
    // that hands a freed inode out again would.
    void replace(const std::string& place, const std::function<void(const std::string&)>& build,
                 const std::string& reusedFrom, const std::string& takenBy = "") {
        const std::string aside = place + ".new";
        build(aside);
        run("rm -rf '" + full(place) + "'");
        rename(aside, place);
        struct stat now {};
        const std::string taker = takenBy.empty() ? place : takenBy;
        ASSERT_EQ(0, ::lstat(full(taker).c_str(), &now)) << taker;
        if (reusedFrom.empty()) return;
        const std::string row = reusedFrom.find('/') == std::string::npos ? "/" + reusedFrom : reusedFrom;
        const std::string sql = "UPDATE files SET inode = " + std::to_string(now.st_ino) +
                                " WHERE path || '/' || name = '" + row + "' COLLATE BINARY;";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer->db(), sql.c_str(), nullptr, nullptr, nullptr)) << sql;
        ASSERT_EQ(1, sqlite3_changes(writer->db())) << row;
    }
    void replaceByAFile(const std::string& place, const std::string& reusedFrom) {
        replace(place, [this](const std::string& aside) { make({aside}); }, reusedFrom);
    }
    void replaceByALink(const std::string& place, const std::string& reusedFrom) {
        replace(place, [this](const std::string& aside) { ASSERT_EQ(0, ::symlink("a.txt", full(aside).c_str())); },
                reusedFrom);
    }
    void replaceByAFolderHolding(const std::string& place, const std::string& child, const std::string& reusedFrom,
                                 const std::string& takenBy = "") {
        replace(place, [&](const std::string& aside) { make({aside + "/", aside + "/" + child}); }, reusedFrom,
                takenBy);
    }
};

class FolderRescanTest : public RescanFixture, public ::testing::WithParamInterface<RescanCase> {};

std::vector<std::string> without(std::vector<std::string> places, const std::vector<std::string>& drop) {
    places.erase(std::remove_if(places.begin(), places.end(),
                                [&](const std::string& place) {
                                    return std::find(drop.begin(), drop.end(), place) != drop.end();
                                }),
                 places.end());
    return places;
}

std::vector<std::string> sortedUnion(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
}

TEST_P(FolderRescanTest, FindsExactlyTheChange) {
    const RescanCase& rescan = GetParam();
    folder->setExtendedAttributesEnabled(rescan.syncAttributes);
    make(kTree);
    ASSERT_TRUE(fullScan());
    const std::vector<std::string> before = live();
    ASSERT_EQ(kTree.size(), before.size());
    ASSERT_TRUE(tombstones().empty());
    const std::string movedGuid =
        rescan.movedFrom.empty() ? "" : rows("guid_device || guid_version", "path || '/' || name = '" +
                                                                                 rescan.movedFrom + "' COLLATE BINARY")
                                            .front();
    const long long top = storedMaxVersion();
    const sqlite3_int64 commitsBefore = sqlite3_total_changes64(writer->db());

    rescan.change(*this);
    ASSERT_TRUE(fullScan());

    std::vector<std::string> expectedLive = without(before, rescan.gone);
    if (!rescan.movedFrom.empty()) expectedLive = without(expectedLive, {rescan.movedFrom});
    std::vector<std::string> sortedLive = live();
    std::sort(sortedLive.begin(), sortedLive.end());
    EXPECT_EQ(sortedUnion(expectedLive, rescan.added), sortedLive);
    EXPECT_EQ(rescan.gone, tombstones());
    std::vector<std::string> renewed =
        rows("path || '/' || name", "deleted = 'false' AND gvsn_version > " + std::to_string(top));
    std::sort(renewed.begin(), renewed.end());
    EXPECT_EQ(sortedUnion(rescan.renewed, rescan.added), renewed);
    for (const std::string& version : rows("gvsn_version", "gvsn_version > " + std::to_string(top)))
        EXPECT_TRUE(known(std::stoll(version))) << version;
    if (!rescan.movedFrom.empty()) {
        EXPECT_EQ((std::vector<std::string>{movedGuid}),
                  rows("guid_device || guid_version",
                       "deleted = 'false' AND path || '/' || name = '" + rescan.movedTo + "' COLLATE BINARY"));
    }
    if (rescan.gone.empty() && rescan.renewed.empty() && rescan.added.empty() && rescan.movedFrom.empty()) {
        EXPECT_EQ(commitsBefore, sqlite3_total_changes64(writer->db())) << "a rescan without changes wrote rows";
    }
}

const RescanCase kCases[] = {
    {"Unchanged", false, [](RescanFixture&) {}, {}, {}, {}, "", ""},
    {"UnchangedWithAttributes", true, [](RescanFixture&) {}, {}, {}, {}, "", ""},
    {"SizeOnly",
     false,
     [](RescanFixture& t) {
         const timespec was = t.stamp("size.txt").st_mtim;
         std::ofstream(t.full("size.txt"), std::ios::app) << " grown";
         t.setTime("size.txt", was);
     },
     {},
     {"/size.txt"},
     {},
     "",
     ""},
    {"TimeOnly",
     false,
     [](RescanFixture& t) {
         timespec later = t.stamp("time.txt").st_mtim;
         later.tv_sec += 100;
         t.setTime("time.txt", later);
     },
     {},
     {"/time.txt"},
     {},
     "",
     ""},
    {"ModeWithAttributes",
     true,
     [](RescanFixture& t) { ASSERT_EQ(0, ::chmod(t.full("mode.txt").c_str(), 0600)); },
     {},
     {"/mode.txt"},
     {},
     "",
     ""},
    {"Deleted",
     false,
     [](RescanFixture& t) { ASSERT_EQ(0, ::unlink(t.full("gone.txt").c_str())); },
     {"/gone.txt"},
     {},
     {},
     "",
     ""},
    {"DeletedFolder",
     false,
     [](RescanFixture& t) { t.run("rm -rf '" + t.full("dir") + "'"); },
     {"/dir", "dir/a.txt", "dir/sub", "dir/sub/b.txt"},
     {},
     {},
     "",
     ""},
    {"Added",
     false,
     [](RescanFixture& t) { t.make({"dir/sub/new.txt"}); },
     {},
     {},
     {"dir/sub/new.txt"},
     "",
     ""},
    {"Renamed",
     false,
     [](RescanFixture& t) { t.rename("old.txt", "new.txt"); },
     {},
     {},
     {"/new.txt"},
     "/old.txt",
     "/new.txt"},
    {"MovedIntoAFolder",
     false,
     [](RescanFixture& t) { t.rename("old.txt", "dir/sub/old.txt"); },
     {},
     {},
     {"dir/sub/old.txt"},
     "/old.txt",
     "dir/sub/old.txt"},
    // The disk tells the two spellings apart: the old one is not a deleted
    // file, and the row follows its item.
    {"RenamedInLetterCaseOnly",
     false,
     [](RescanFixture& t) { t.rename("lower.txt", "Lower.txt"); },
     {},
     {},
     {"/Lower.txt"},
     "/lower.txt",
     "/Lower.txt"},
    {"FileReplacedByAFolder",
     false,
     [](RescanFixture& t) {
         ASSERT_EQ(0, ::unlink(t.full("gone.txt").c_str()));
         ASSERT_EQ(0, ::mkdir(t.full("gone.txt").c_str(), 0755));
     },
     {"/gone.txt"},
     {},
     {"/gone.txt"},
     "",
     ""},
    // Whichever inode the new items get, the removed file becomes a
    // tombstone and each new item gets a row of its own.
    {"FileReplacedByAFolderWithAFileOnAFreshInode",
     false,
     [](RescanFixture& t) { t.replaceByAFolderHolding("gone.txt", "c.txt", RescanFixture::kFresh); },
     {"/gone.txt"},
     {},
     {"/gone.txt", "gone.txt/c.txt"},
     "",
     ""},
    {"FileReplacedByAFolderWithAFileOnItsInode",
     false,
     [](RescanFixture& t) {
         t.replaceByAFolderHolding("gone.txt", "c.txt", "gone.txt");
     },
     {"/gone.txt"},
     {},
     {"/gone.txt", "gone.txt/c.txt"},
     "",
     ""},
    {"FileReplacedByAFolderWhoseFileTakesItsInode",
     false,
     [](RescanFixture& t) { t.replaceByAFolderHolding("gone.txt", "c.txt", "gone.txt", "gone.txt/c.txt"); },
     {"/gone.txt"},
     {},
     {"/gone.txt", "gone.txt/c.txt"},
     "",
     ""},
    // The recorded name keeps its row; its letter-case twin is not synced.
    {"LetterCasePair", false, [](RescanFixture& t) { t.make({"Keep.txt"}); }, {}, {}, {}, "", ""},
    // Of new twins, the name first in byte order is synced; beyond ASCII
    // letters match as the cache's collation matches them.
    {"NewLetterCasePair", false, [](RescanFixture& t) { t.make({"new.txt", "NEW.txt"}); }, {}, {}, {"/NEW.txt"},
     "", ""},
    {"NewLetterCasePairBeyondAscii",
     false,
     [](RescanFixture& t) { t.make({"\xc3\xa9t\xc3\xa9.txt", "\xc3\x89T\xc3\x89.txt"}); },
     {},
     {},
     {"/\xc3\x89T\xc3\x89.txt"},
     "",
     ""},
    // Whichever inode the new item gets, what was below the folder is gone
    // as it is when the folder is only removed.
    {"FolderReplacedByAFileOnAFreshInode",
     false,
     [](RescanFixture& t) { t.replaceByAFile("dir/sub", RescanFixture::kFresh); },
     {"dir/sub", "dir/sub/b.txt"},
     {},
     {"dir/sub"},
     "",
     ""},
    {"FolderReplacedByAFileOnItsInode",
     false,
     [](RescanFixture& t) { t.replaceByAFile("dir/sub", "dir/sub"); },
     {"dir/sub", "dir/sub/b.txt"},
     {},
     {"dir/sub"},
     "",
     ""},
    {"FolderReplacedByAFileOnItsFilesInode",
     false,
     [](RescanFixture& t) { t.replaceByAFile("dir/sub", "dir/sub/b.txt"); },
     {"dir/sub", "dir/sub/b.txt"},
     {},
     {"dir/sub"},
     "",
     ""},
    {"FolderReplacedByALinkOnAFreshInode",
     false,
     [](RescanFixture& t) { t.replaceByALink("dir/sub", RescanFixture::kFresh); },
     {"dir/sub", "dir/sub/b.txt"},
     {},
     {"dir/sub"},
     "",
     ""},
    {"FolderReplacedByALinkOnItsInode",
     false,
     [](RescanFixture& t) { t.replaceByALink("dir/sub", "dir/sub"); },
     {"dir/sub", "dir/sub/b.txt"},
     {},
     {"dir/sub"},
     "",
     ""},
    {"FolderReplacedByALinkOnItsFilesInode",
     false,
     [](RescanFixture& t) { t.replaceByALink("dir/sub", "dir/sub/b.txt"); },
     {"dir/sub", "dir/sub/b.txt"},
     {},
     {"dir/sub"},
     "",
     ""},
    // A folder made anew in a removed one's place keeps its row; of what
    // was below, only what is there again keeps one.
    {"FolderReplacedByAFolderWithoutItsFile",
     false,
     [](RescanFixture& t) { t.replaceByAFolderHolding("dir/sub", "c.txt", RescanFixture::kFresh); },
     {"dir/sub/b.txt"},
     {},
     {"dir/sub/c.txt"},
     "",
     ""},
    {"FolderReplacedByAFolderWithItsFileAgain",
     false,
     [](RescanFixture& t) { t.replaceByAFolderHolding("dir/sub", "b.txt", RescanFixture::kFresh); },
     {},
     {"dir/sub/b.txt"},
     {},
     "",
     ""},
    // Deep in a tree whose other folders are all as recorded.
    {"DeletedDeepInside",
     false,
     [](RescanFixture& t) { ASSERT_EQ(0, ::unlink(t.full("dir/sub/b.txt").c_str())); },
     {"dir/sub/b.txt"},
     {},
     {},
     "",
     ""},
    {"MovedOutOfAFolder",
     false,
     [](RescanFixture& t) { t.rename("dir/sub/b.txt", "b.txt"); },
     {},
     {},
     {"/b.txt"},
     "dir/sub/b.txt",
     "/b.txt"},
    // Its metadata says nothing changed: a scan that goes by metadata keeps
    // the row as it is.
    {"EditKeepingSizeAndTime",
     false,
     [](RescanFixture& t) {
         const struct stat was = t.stamp("keep.txt");
         {
             std::fstream file(t.full("keep.txt"), std::ios::in | std::ios::out);
             file.put('X');
         }
         t.setTime("keep.txt", was.st_mtim);
         ASSERT_EQ(was.st_ino, t.stamp("keep.txt").st_ino);
     },
     {},
     {},
     {},
     "",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Changes, FolderRescanTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RescanCase>& info) { return std::string(info.param.name); });

// Rows that share a name, a tombstone beside the live row of the item now
// there or beside its twin in another letter case, are each held against
// the item of that name: a rescan keeps every row as it is, and a change of
// the item still renews its own row alone.
struct SharedNameCase {
    const char* name;
    std::function<void(RescanFixture&)> change;
    std::vector<std::string> places;  // path/name, "(d)" after a tombstone
    std::string live;                 // the item that shares its name
};

void PrintTo(const SharedNameCase& shared, std::ostream* out) { *out << shared.name; }

class SharedNameRescanTest : public RescanFixture, public ::testing::WithParamInterface<SharedNameCase> {};

TEST_P(SharedNameRescanTest, RowsStayAndTheItemsChangeIsFound) {
    const SharedNameCase& shared = GetParam();
    make({"a.txt", "dir/", "dir/b.txt"});
    ASSERT_TRUE(fullScan());
    shared.change(*this);
    ASSERT_TRUE(fullScan());
    ASSERT_EQ(shared.places, places());
    const std::vector<std::string> before = snapshot();
    ASSERT_TRUE(fullScan());
    EXPECT_EQ(before, snapshot());

    const long long top = storedMaxVersion();
    std::ofstream(full(shared.live), std::ios::app) << "more";
    ASSERT_TRUE(fullScan());
    EXPECT_EQ(shared.places, places());
    EXPECT_EQ(std::vector<std::string>{"/" + shared.live},
              rows("path || '/' || name", "gvsn_version > " + std::to_string(top)));
}

const SharedNameCase kSharedNames[] = {
    {"FolderReplacedByAFile",
     [](RescanFixture& t) { t.replaceByAFile("dir", RescanFixture::kFresh); },
     {"/a.txt", "/dir", "/dir(d)", "dir/b.txt(d)"},
     "dir"},
    {"SyncedTwinRemoved",
     [](RescanFixture& t) {
         t.make({"A.txt"});
         ASSERT_TRUE(t.fullScan());
         ASSERT_EQ(0, ::unlink(t.full("a.txt").c_str()));
     },
     {"/A.txt", "/a.txt(d)", "/dir", "dir/b.txt"},
     "A.txt"},
};

INSTANTIATE_TEST_SUITE_P(Names, SharedNameRescanTest, ::testing::ValuesIn(kSharedNames),
                         [](const ::testing::TestParamInfo<SharedNameCase>& info) {
                             return std::string(info.param.name);
                         });

// A folder renamed while nothing watched takes its rows along: none of
// them is a deleted file.
TEST_F(FolderScanFixture, AFolderRenamedKeepsItsRowsUnderTheNewName) {
    make({"dir/", "dir/sub/", "dir/sub/b.txt", "dir/sub/deep/", "dir/sub/deep/c.txt", "dir/a.txt"});
    ASSERT_TRUE(fullScan());
    const auto identities = [&] {
        std::vector<std::string> found = rows("inode || ':' || guid_device || guid_version", "deleted = 'false'");
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> guids = identities();
    ASSERT_EQ(0, ::rename(full("dir/sub").c_str(), full("dir/moved").c_str()));
    ASSERT_TRUE(fullScan());
    EXPECT_TRUE(tombstones().empty());
    std::vector<std::string> now = live();
    std::sort(now.begin(), now.end());
    EXPECT_EQ((std::vector<std::string>{"/dir", "dir/a.txt", "dir/moved", "dir/moved/b.txt", "dir/moved/deep",
                                        "dir/moved/deep/c.txt"}),
              now);
    EXPECT_EQ(guids, identities());
}

// A directory gone after its parent was listed and before its own listing:
// its listing fails, which is no evidence; the check's own look finds the
// items gone, and only those.
TEST_F(FolderScanFixture, AFolderThatVanishesBetweenItsParentsListingAndItsOwnIsCheckedOnDisk) {
    make({"dir/", "dir/a.txt", "dir/in/", "dir/in/b.txt", "other/", "other/c.txt", "top.txt"});
    ASSERT_TRUE(fullScan());
    bool moved = false;
    engine.stopWhen = [&] {
        // The first look is in the root's own listing, before any sub-folder's.
        if (!moved) run("mv '" + full("dir") + "' '" + temp.path() + "/away'");
        moved = true;
        return false;
    };
    ASSERT_TRUE(fullScan());
    std::vector<std::string> gone = tombstones();
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ((std::vector<std::string>{"/dir", "dir/a.txt", "dir/in", "dir/in/b.txt"}), gone);
    std::vector<std::string> kept = live();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ((std::vector<std::string>{"/other", "/top.txt", "other/c.txt"}), kept);
}

// The check counts every row it stands for as checked, those the scan
// found in place too.
TEST_F(FolderScanFixture, AnUnchangedRescanCountsEveryRowChecked) {
    make({"a/", "a/x.txt", "a/in/", "a/in/y.txt", "b/", "top.txt"});
    ASSERT_TRUE(fullScan());
    ASSERT_TRUE(fullScan());
    engine.checkedForDelete = 0;
    ASSERT_TRUE(fullScan());
    EXPECT_EQ(static_cast<long long>(live().size()), engine.checkedForDelete);
}

// Another item under the old name, of the same size and time (a save
// through a temporary file): its metadata says nothing changed, but the
// identity on disk did, and the row must follow it (or a later change of
// the new item would be taken for a new file).
TEST_F(FolderScanFixture, AnItemReplacedKeepingSizeAndTimeKeepsItsRowUnderItsNewInode) {
    make({"keep.txt"});
    ASSERT_TRUE(fullScan());
    const std::vector<std::string> identity = rows("guid_device || ':' || guid_version", "deleted = 'false'");
    struct stat was {};
    ASSERT_EQ(0, ::stat(full("keep.txt").c_str(), &was));
    std::ofstream(full("keep.tmp")) << std::string(static_cast<size_t>(was.st_size), 'x');
    const timespec both[2] = {was.st_mtim, was.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, full("keep.tmp").c_str(), both, 0));
    ASSERT_EQ(0, ::rename(full("keep.tmp").c_str(), full("keep.txt").c_str()));
    struct stat now {};
    ASSERT_EQ(0, ::stat(full("keep.txt").c_str(), &now));
    ASSERT_NE(was.st_ino, now.st_ino);
    ASSERT_TRUE(fullScan());
    EXPECT_EQ(identity, rows("guid_device || ':' || guid_version", "deleted = 'false'"));
    EXPECT_EQ(std::vector<std::string>{std::to_string(now.st_ino)}, rows("inode", "deleted = 'false'"));
    EXPECT_TRUE(tombstones().empty());
}

// Letter case on a disk that tells names apart, changed while nothing
// watched: an item that is there never loses its row or its identity.
class LetterCaseRescanTest : public FolderScanFixture {
protected:
    // "place|GUID" of each live row.
    std::vector<std::string> identities() {
        return rows("path || '/' || name, guid_device || ':' || guid_version", "folder_id = 1 AND deleted = 'false'");
    }
};

TEST_F(LetterCaseRescanTest, AFolderRenamedInLetterCaseOnlyKeepsItsTree) {
    make({"dir/", "dir/a.txt", "dir/sub/", "dir/sub/b.txt"});
    ASSERT_TRUE(fullScan());
    std::vector<std::string> expected;
    for (std::string row : identities()) {
        row.replace(row.find("dir"), 3, "Dir");
        expected.push_back(row);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(0, ::rename(full("dir").c_str(), full("Dir").c_str()));
    ASSERT_TRUE(fullScan());
    std::vector<std::string> after = identities();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(expected, after);
    EXPECT_TRUE(tombstones().empty());
}

// Two twins, a.txt synced and A.txt (made later) left out as its case
// conflict; one of them goes while nothing watches.
struct TwinCase {
    const char* name;
    const char* removed;
    std::vector<std::string> places;  // path/name, "(d)" after a tombstone
    bool survivorIsNew;               // the remaining twin has an identity of its own
};

void PrintTo(const TwinCase& twins, std::ostream* out) { *out << twins.name; }

class LetterCaseTwinsTest : public LetterCaseRescanTest, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(LetterCaseTwinsTest, OnlyTheRemovedTwinBecomesATombstone) {
    const TwinCase& twins = GetParam();
    make({"a.txt"});
    ASSERT_TRUE(fullScan());
    const std::vector<std::string> synced = identities();
    make({"A.txt"});
    ASSERT_TRUE(fullScan());
    ASSERT_EQ(synced, identities()) << "the later twin took the row";

    ASSERT_EQ(0, ::unlink(full(twins.removed).c_str()));
    ASSERT_TRUE(fullScan());
    EXPECT_EQ(twins.places, places());
    const std::vector<std::string> now = identities();
    ASSERT_EQ(1u, now.size());
    const auto guidOf = [](const std::string& row) { return row.substr(row.find('|')); };
    EXPECT_EQ(twins.survivorIsNew, guidOf(now.front()) != guidOf(synced.front()))
        << "one file's identity passed to the other";
}

const TwinCase kTwins[] = {
    {"SyncedTwin", "a.txt", {"/A.txt", "/a.txt(d)"}, true},
    {"UnsyncedTwin", "A.txt", {"/a.txt"}, false},
};

INSTANTIATE_TEST_SUITE_P(Removed, LetterCaseTwinsTest, ::testing::ValuesIn(kTwins),
                         [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

}  // namespace
