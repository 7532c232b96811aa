// What comes back from the cloud backup of a tree as a home folder has it:
// awkward names, long paths, deep nesting, links, owners, modes, old and
// fine-grained times, sparse and empty files. Each row of the table names
// an entry and what the attribute text keeps of it; every byte of a file
// comes back, and a file the agent cannot read is not passed off as backed up.
#include "tests/agent/BackupRunFixture.h"
#include "tests/agent/FaultLayerEnv.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace backuprun;
using agenttest::faultLayerEnv;

// What a row checks of the restored entry against the backed-up one.
enum Kept : unsigned {
    kBytes = 1,        // cmp finds the same bytes
    kMode = 2,         // permission bits and type
    kTime = 4,         // modification time, whole seconds (WriteTime)
    kOwner = 8,        // user and group (Uid, Gid)
    kLinkText = 16,    // the link's own text, not what it points at
    kColour = 32,      // the extended attribute "user.colour" (AdditionalAttr)
    kAbsent = 64,      // not restored at all
};

struct Row {
    std::string path;  // below docs
    unsigned kept;
    const char* why;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Runs a program without a shell, so that no name needs quoting; its exit code.
int run(const std::vector<std::string>& argv) {
    ChildProcess::Launch launch;
    launch.argv = argv;
    launch.outputFile = "/dev/null";
    ChildProcess child(launch);
    return child.waitExit(120000);
}

class RestoreFidelityAgentTest : public BackupRunFixture {
protected:
    void SetUp() override {
        writeFile(faults, "");
        agentEnv = faultLayerEnv(faults, hits);
        BackupRunFixture::SetUp();
    }
    void setTime(const std::string& relative, time_t seconds, long nanoseconds) {
        const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (docs + "/" + relative).c_str(), times, AT_SYMLINK_NOFOLLOW))
            << relative << ": " << std::strerror(errno);
    }
    void folder(const std::string& relative, mode_t mode = 0755) {
        ASSERT_EQ(0, ::mkdir((docs + "/" + relative).c_str(), mode)) << relative;
        ASSERT_EQ(0, ::chmod((docs + "/" + relative).c_str(), mode)) << relative;
    }
    void link(const std::string& target, const std::string& relative) {
        ASSERT_EQ(0, ::symlink(target.c_str(), (docs + "/" + relative).c_str())) << relative;
    }
    // The home-folder tree; the rows that say what of it comes back.
    // Call under ASSERT_NO_FATAL_FAILURE.
    void homeTree() {
        const auto file = [&](const std::string& relative, const std::string& content, unsigned kept,
                              const char* why) {
            put(relative, content);
            // A time of its own in the past: a copy made now cannot match it by chance.
            setTime(relative, 1400000000 + 3600 * static_cast<time_t>(rows.size()), 0);
            rows.push_back({relative, kept, why});
        };
        const unsigned all = kBytes | kMode | kTime | kOwner;
        file("empty-file", "", all, "a 0-byte file is a file of Size=0");
        file("one-byte", "x", all, "the smallest file that has a chunk");
        // Constant bytes have no content-defined cut: one chunk of the longest
        // length, and one a byte past it.
        file("one-chunk.bin", repeat('c', 256 << 10), all, "exactly the longest chunk");
        file("past-one-chunk.bin", repeat('c', (256 << 10) + 1), all, "the longest chunk and one byte");
        file("few-mib.bin", noise((3 << 20) + 12345, 7), all, "many chunks, a short last one");
        file("with space and 'quotes' \"too\"", "q", all, "blanks and quotes are name bytes");
        file("-leading-dash", "d", all, "a name that reads as an option");
        file("back\\slash", "b", all, "a backslash is a name byte on this system");
        file("new\nline", "n", all, "a line feed is a name byte");
        ASSERT_NO_FATAL_FAILURE(folder("unicode"));
        file("unicode/caf\xc3\xa9", "composed", all, "NFC: its own name, kept as bytes");
        file("unicode/cafe\xcc\x81", "decomposed", all, "NFD of the same word: a second file");
        file(repeat('n', 255), "longest name", all, "a name of 255 bytes, the system's limit");
        std::string deep;
        for (int level = 0; level < 40; ++level) {
            char name[48];
            std::snprintf(name, sizeof name, "level-%02d-%s", level, "abcdefghijklmnopqr");
            deep += (deep.empty() ? "" : "/") + std::string(name);
            EXPECT_NO_FATAL_FAILURE(folder(deep));
        }
        EXPECT_GT(deep.size(), 1024u);
        file(deep + "/bottom.txt", "forty levels down", all, "a path of over 1024 bytes, 40 levels deep");
        ASSERT_NO_FATAL_FAILURE(folder("empty-folder"));
        rows.push_back({"empty-folder", kMode | kOwner, "a folder row with nothing below it"});
        ASSERT_NO_FATAL_FAILURE(folder("private-folder", 0700));
        file("private-folder/inside", "i", all, "a file in a 0700 folder");
        rows.push_back({"private-folder", kMode | kOwner, "StMode of a folder"});
        file("mode-0600", "secret", all, "StMode 0600");
        EXPECT_EQ(0, ::chmod((docs + "/mode-0600").c_str(), 0600));
        file("mode-0755", "#!/bin/sh\n", all, "StMode 0755");
        EXPECT_EQ(0, ::chmod((docs + "/mode-0755").c_str(), 0755));
        file("owned", "o", all, "Uid and Gid of someone else");
        EXPECT_EQ(0, ::lchown((docs + "/owned").c_str(), 1234, 5678));
        file("coloured", "c", all | kColour, "extended attributes travel in AdditionalAttr");
        EXPECT_EQ(0, ::setxattr((docs + "/coloured").c_str(), "user.colour", "green", 5, 0));
        file("hard-1", "one inode", all, "a hard link: the record has no link count");
        EXPECT_EQ(0, ::link((docs + "/hard-1").c_str(), (docs + "/hard-2").c_str()));
        rows.push_back({"hard-2", all, "its pair comes back as a file of its own with the same bytes"});
        ASSERT_NO_FATAL_FAILURE(link("one-byte", "link-to-file"));
        ASSERT_NO_FATAL_FAILURE(link("unicode", "link-to-folder"));
        ASSERT_NO_FATAL_FAILURE(link("nowhere/at all", "link-dangling"));
        ASSERT_NO_FATAL_FAILURE(link("/etc/hostname", "link-absolute"));
        for (const char* name : {"link-to-file", "link-to-folder", "link-dangling", "link-absolute"})
            rows.push_back({name, kLinkText | kOwner, "Type=symLink: the link itself, never its target"});
        file("old-1990", "from 1990", all, "WriteTime before 2000");
        EXPECT_NO_FATAL_FAILURE(setTime("old-1990", 631152000, 0));
        file("sub-second", "fine time", all, "WriteTime is whole seconds: the fraction is not kept");
        EXPECT_NO_FATAL_FAILURE(setTime("sub-second", 1500000000, 123456789));
        {
            const int fd = ::open((docs + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            EXPECT_GE(fd, 0);
            const std::string data = noise(4096, 3);
            EXPECT_EQ(4096, ::pwrite(fd, data.data(), data.size(), 5 << 20));
            EXPECT_EQ(0, ::close(fd));
            rows.push_back({"sparse.bin", all, "its holes read as zeros, and zeros come back"});
        }
        file("unreadable", "nobody may read this", kAbsent, "open refused: never recorded as backed up");
        writeFile(faults, "13o " + docs + "/unreadable\n");
        // Folder times last: every entry made above touched them.
        ASSERT_NO_FATAL_FAILURE(folder("old-folder"));
        file("old-folder/in-it", "f", all, "a file below a folder of 1990");
        EXPECT_NO_FATAL_FAILURE(setTime("old-folder", 631152000, 0));
        rows.push_back({"old-folder", kMode | kTime | kOwner, "a folder's WriteTime, set after its files"});
    }
    // Checks each row of the restored tree against the backed-up one.
    void expectRows(const std::string& restored) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path.size() > 80 ? row.path.substr(row.path.size() - 80) : row.path);
            SCOPED_TRACE(row.why);
            const std::string source = docs + "/" + row.path;
            const std::string copy = restored + "/" + row.path;
            struct stat was {}, is {};
            if (row.kept & kAbsent) {
                EXPECT_NE(0, ::lstat(copy.c_str(), &is));
                continue;
            }
            ASSERT_EQ(0, ::lstat(source.c_str(), &was));
            ASSERT_EQ(0, ::lstat(copy.c_str(), &is)) << "not restored";
            EXPECT_EQ(was.st_mode & S_IFMT, is.st_mode & S_IFMT);
            if (row.kept & kBytes) {
                EXPECT_EQ(0, run({"cmp", "-s", "--", source, copy})) << "other bytes";
            }
            if (row.kept & kMode) {
                EXPECT_EQ(was.st_mode, is.st_mode);
            }
            if (row.kept & kTime) {
                EXPECT_EQ(was.st_mtim.tv_sec, is.st_mtim.tv_sec);
            }
            if (row.kept & kOwner) {
                EXPECT_EQ(was.st_uid, is.st_uid);
                EXPECT_EQ(was.st_gid, is.st_gid);
            }
            if (row.kept & kLinkText) {
                char a[4096] = {}, b[4096] = {};
                ASSERT_GT(::readlink(source.c_str(), a, sizeof a - 1), 0);
                ASSERT_GT(::readlink(copy.c_str(), b, sizeof b - 1), 0) << "not a link";
                EXPECT_STREQ(a, b);
            }
            if (row.kept & kColour) {
                char colour[16] = {};
                EXPECT_EQ(5, ::getxattr(copy.c_str(), "user.colour", colour, sizeof colour));
                EXPECT_STREQ("green", colour);
            }
        }
    }
    // Sends "restorestart" into root and waits for its end; the result text.
    std::string restore(const std::string& root) {
        const auto ended = [&] {
            return text(apiGet(client, "/proc/backup/backupStatus"), "restoreHistory/syncLastStatus/lastEndedSync");
        };
        const std::string before = ended();
        // The end time has whole seconds: a restore started after the second
        // it names ends with another text.
        const tDateTime last{before};
        if (last.isValid()) {
            EXPECT_TRUE(eventually([&] { return std::time(nullptr) > last.seconds(); }));
        }
        AAPITestResponse answer;
        EXPECT_TRUE(client.request(3, "/status/sync", restoreBody(root), answer));
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(eventually([&] { return ended() != before && !ended().empty() && ended() != "<null>"; }))
            << agent->output();
        EXPECT_TRUE(eventually([&] { return apiGet(client, "/status/sync/restoreTaskId") == DataSet::NullDataSet; }));
        return text(apiGet(client, "/proc/backup/backupStatus"), "restoreHistory/syncLastStatus/lastSyncResult");
    }
    static std::string restoreBody(const std::string& root) {
        const std::string param = "<obj>" + att("restoreRootFolder", root) + att("overwrite", "always") +
                                  att("restoreXAttr", "true") + "<att id=\"files\"><list>" +
                                  dirEntry("root", true, "") + "</list></att></obj>";
        return "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>restorestart</val>"
               "</att><att id=\"param\">" + param + "</att></obj>";
    }

    const std::string faults = temp / "faults";
    const std::string hits = temp / "faults.hits";
    std::vector<Row> rows;
};

TEST_F(RestoreFidelityAgentTest, AHomeFolderTreeComesBackAsTheRecordsKeepIt) {
    ASSERT_NO_FATAL_FAILURE(homeTree());
    portalHasEncryptedFolder();
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    const std::string backup = runBackup();
    EXPECT_EQ("One file was skipped", backup) << "the unreadable file must not pass as backed up";
    EXPECT_NE(slurp(hits).find(docs + "/unreadable"), std::string::npos) << "the agent never opened it";

    EXPECT_EQ("Completed successfully", restore("/root/restored")) << agent->output();

    const std::string restored = agent->path("storage") + "/restored/docs";
    expectRows(restored);
    // Nothing else differs, and nothing more is there.
    EXPECT_EQ("Only in " + docs + ": unreadable\n",
              shell("diff -r --no-dereference '" + docs + "' '" + restored + "' 2>&1"));
}

// Names and paths the portal lists are outside input: rows that climb out
// of their folder, hold a "/" in a name, or lead through a link (one the
// backup itself holds, or one in the target before the restore) land
// nowhere, and every honest row still comes back.
TEST_F(RestoreFidelityAgentTest, HostileNamesFromThePortalLandNowhere) {
    const std::string canary = temp / "canary";
    ASSERT_EQ(0, ::mkdir(canary.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(canary.c_str(), (docs + "/out").c_str()));
    portalHasEncryptedFolder();
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ("Completed successfully", runBackup()) << agent->output();
    std::string docsPath;
    for (const auto& stored : storedFiles()) {
        const std::string suffix = "/docs/a.txt";
        if (stored.first.size() > suffix.size() &&
            stored.first.compare(stored.first.size() - suffix.size(), suffix.size(), suffix) == 0)
            docsPath = stored.first.substr(0, stored.first.size() - std::string("/a.txt").size());
    }
    ASSERT_FALSE(docsPath.empty());
    const struct {
        std::string path;
        std::string name;
    } hostile[] = {
        {docsPath, "../escape-1"},
        {docsPath + "/../..", "escape-2"},
        {docsPath, "sub/../../../escape-3"},
        {docsPath + "/sub", ".."},
        {docsPath, "."},
        {docsPath + "/out", "escape-4"},
    };
    for (const auto& h : hostile) {
        const JsonValue answer = sPortal->command({{"cmd", "cloudfs_copy_file"}, {"folder", kFolder},
                                                   {"from_path", docsPath}, {"from_name", "a.txt"},
                                                   {"path", h.path}, {"name", h.name}});
        ASSERT_FALSE(answer.has("error")) << h.path << " " << h.name;
    }
    // What lies outside the target, and so must stay as it is.
    const auto outside = [&] {
        return shell("cd '" + temp.path() + "' && find . -path ./storage/restored -prune -o -print | grep -v "
                     "'^./storage/restored' | grep -e escape -e canary/ | sort");
    };
    const std::string before = outside();
    const std::string result = restore("/root/restored");
    // The others never pass the listing. The row below the link stops at
    // the link when the link comes back first; when the row comes first,
    // its folder takes the link's place inside the target and the link
    // fails. Each counts: a listed file that did not come back is no success.
    const bool linkFirst = result.rfind("Not a directory", 0) == 0;
    EXPECT_EQ(std::string(linkFirst ? "Not a directory" : "File exists") +
                  ": 1 file not restored; 5 files not restored for other reasons",
              result);
    EXPECT_EQ(before, outside()) << result;
    EXPECT_EQ("", shell("find '" + canary + "' -mindepth 1 2>&1"));
    const std::string restored = agent->path("storage") + "/restored/docs";
    EXPECT_EQ(linkFirst ? "" : restored + "/out/escape-4\n", shell("find '" + restored + "' -name 'escape*' 2>&1"));
    EXPECT_EQ("alpha", slurp(restored + "/a.txt"));
    EXPECT_EQ(contents["sub/b.txt"], slurp(restored + "/sub/b.txt"));

    // A link put where the restore will write, before it starts.
    const std::string target = agent->path("storage") + "/linked";
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(canary.c_str(), (target + "/docs").c_str()));
    EXPECT_NE("Completed successfully", restore("/root/linked"));
    EXPECT_EQ("", shell("find '" + canary + "' -mindepth 1 2>&1"));
    EXPECT_EQ(before, outside());
}

// A file that grows after the agent listed its chunks and before it sent
// them: the portal holds the chunk-list request while the file grows. What
// the run stores of it is the file as it was or as it is, never a mix, and
// the next run stores the grown file, so that the restore gives its bytes.
TEST_F(RestoreFidelityAgentTest, AFileGrowingDuringTheBackupComesBackWholeAfterTheNextRun) {
    const std::string before = noise(3 << 20, 41);
    put("growing.bin", before);
    portalHasEncryptedFolder();
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    constexpr int kChunkList = 65;
    sPortal->transferScript({{"msg_type", kChunkList}, {"hold", 1000000}});
    const int since = sPortal->mark();
    const std::string lastBefore = endBeforeARun();
    ASSERT_NO_FATAL_FAILURE(taskCommand("start"));
    ASSERT_TRUE(eventually([&] {
        for (const JsonValue& request : requests(kChunkList, since))
            if (request.has("name") && request["name"].asString() == "growing.bin") return true;
        return false;
    })) << agent->output();
    const std::string after = before + noise(70000, 42);
    {
        std::ofstream out(docs + "/growing.bin", std::ios::binary | std::ios::app);
        out << after.substr(before.size());
    }
    contents["growing.bin"] = after;
    sPortal->command({{"cmd", "transfer_release"}, {"msg_type", kChunkList}});
    ASSERT_TRUE(eventually([&] { return lastEnd() != lastBefore; })) << agent->output();
    const std::string first = text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncResult");
    const std::map<std::string, JsonValue> stored = storedFiles();
    if (stored.count("root/docs/growing.bin")) {
        const std::string bytes = restored("root/docs", "growing.bin");
        EXPECT_TRUE(bytes == before || bytes == after) << first << ": " << bytes.size() << " bytes stored";
        const std::string size = "Size=" + std::to_string(bytes.size()) + "\n";
        EXPECT_NE(stored.at("root/docs/growing.bin")["attributes"].asString().find(size), std::string::npos)
            << "the record does not describe the stored bytes";
    } else {
        EXPECT_NE("Completed successfully", first) << "a file left out passed as backed up";
    }

    EXPECT_EQ("Completed successfully", runBackup()) << agent->output();
    EXPECT_EQ("Completed successfully", restore("/root/restored")) << agent->output();
    const std::string restoredFile = agent->path("storage") + "/restored/docs/growing.bin";
    EXPECT_EQ(0, run({"cmp", "-s", "--", docs + "/growing.bin", restoredFile})) << first;
    EXPECT_EQ(after, slurp(restoredFile));
}

}  // namespace
