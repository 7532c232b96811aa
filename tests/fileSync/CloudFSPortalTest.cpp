// The cloud file-system client end to end: the driver program runs the
// operations against the test portal process, whose store and log are read
// back through its control channel.
#include "common/StringUtils.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Applies to each line of driver output, not to the whole run.
constexpr int kLineTimeout = 120;

// The buffer fits the largest digest; EVP_Digest sets length to 16 for MD5, so the result has 32
// hex digits.
std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return StringUtils::buffer2StrHex(digest, length);
}

// Gives each test a portal of its own and starts a new driver process for each drive() call, so
// the store and the request log carry over between calls in one test while the driver's state
// doesn't.
class CloudFSPortalTest : public ::testing::Test {
protected:
    // The driver's output lines up to "done"; an "error:" line ends the test.
    std::vector<std::string> drive(const std::vector<std::string>& ops, const std::string& version = "4.0.23",
                                   const std::vector<std::string>& options = {}) {
        // The folder is 2^33 + 7; the tests find its data at the portal under 7, the low 32 bits.
        std::vector<std::string> argv = {builtPath(ZOVRA_CLOUDFS_DRIVER), "--port", std::to_string(mPort), "--ca", mPortal.caFile(),
                                         "--folder", "8589934599", "--version", version};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), ops.begin(), ops.end());
        ChildProcess driver(argv);
        std::vector<std::string> lines;
        for (;;) {
            const std::string line = driver.readLine(kLineTimeout);
            if (line == "done") return lines;
            // EXPECT_EQ rather than ASSERT_EQ, because the ASSERT macros can't be used in a
            // function that returns a value. The error line isn't added, so the caller gets just
            // the lines before it.
            EXPECT_EQ(line.rfind("error:", 0), std::string::npos) << line;
            if (line.rfind("error:", 0) == 0) return lines;
            lines.push_back(line);
        }
    }
    JsonValue store() { return mPortal.command({{"cmd", "cloudfs_store"}, {"folder", 7}})["store"]; }
    // Files of 0 B to 50 MiB (random and text), folders, an empty folder and
    // a symbolic link, with modes and times of their own; answers each
    // file's relative name and content (a link's: its target).
    static std::map<std::string, std::string> writeTree(const std::string& root) {
        struct Item {
            std::string rel;
            size_t size;
            bool text;
        };
        // mid.bin is 7 bytes longer than 1 MiB, so it doesn't end on a block border in the tests
        // that pass --block-kb 1024.
        const Item files[] = {{"empty", 0, false},          {"one", 1, false},
                              {"Sub/small.txt", 1000, true}, {"Sub/block.bin", 65536, false},
                              {"Sub/deep/mid.bin", (1 << 20) + 7, false}, {"big.bin", 50u << 20, false},
                              {"big.txt", 3u << 20, true}};
        std::mt19937 random(77);
        for (const char* folder : {"Sub", "Sub/deep", "Empty folder"})
            EXPECT_EQ(mkdir((root + "/" + folder).c_str(), 0755), 0);
        EXPECT_EQ(symlink("Sub/small.txt", (root + "/link").c_str()), 0);
        std::map<std::string, std::string> contents;
        int n = 0;
        for (const Item& item : files) {
            std::string data(item.size, '\0');
            for (char& c : data) c = item.text ? static_cast<char>('a' + random() % 4) : static_cast<char>(random());
            const std::string path = root + "/" + item.rel;
            std::ofstream(path, std::ios::binary) << data;
            // Modes alternate, 0754 for even n and 0600 for odd, so a restore that gave all files
            // one mode would show. The umask has no effect on chmod.
            EXPECT_EQ(chmod(path.c_str(), n % 2 ? 0600 : 0754), 0);
            contents[item.rel] = data;
            ++n;
        }
        contents["link"] = "Sub/small.txt";
        // Contents first, then their folders: writing moves a folder's time.
        const char* timed[] = {"link", "empty", "one", "big.bin", "big.txt", "Sub/small.txt", "Sub/block.bin",
                               "Sub/deep/mid.bin", "Sub/deep", "Sub", "Empty folder"};
        int seconds = 1400000000;
        for (const char* rel : timed) {
            // Each step adds a day and a second, so no two entries share a time: link gets
            // 1400086401, empty 1400172802. The access time is left alone, and AT_SYMLINK_NOFOLLOW
            // dates the link itself instead of Sub/small.txt.
            struct timespec times[2] = {{0, UTIME_OMIT}, {seconds += 86401, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, (root + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        // Can follow the timestamps because chmod moves the change time, not the modification
        // time.
        EXPECT_EQ(chmod((root + "/Sub/deep").c_str(), 0700), 0);
        return contents;
    }
    std::vector<int> requestTypes(int since) {
        std::vector<int> types;
        for (const JsonValue& entry : mPortal.log({{"kind", "cloudfs_request"}}, since)) types.push_back(entry["msg_type"].asInt());
        return types;
    }

    TestPortal mPortal;
    int mPort = mPortal.listen(TestPortal::Cert::Good);
};

}  // namespace

TEST_F(CloudFSPortalTest, BackupRunReachesThePortalStore) {
    const std::string content = std::string(5000, 'x') + "tail";
    const std::vector<std::string> lines =
        drive({"start-snapshot", "put:Docs:a.txt:" + content, "put:Docs/sub:b.txt:hello", "end-snapshot:0:All good",
               "list-snapshots", "full-list"});
    // The portal names a snapshot by its clock in milliseconds.
    const JsonValue cloud = store();
    const std::string snapshot = cloud["current"].asString();
    EXPECT_GT(std::stoll(snapshot), 1600000000000LL);
    // The md5 column is no digest of the content. It is the MD5 of several values joined as text,
    // the size among them: "003318850040file" for a.txt with 5004 bytes and "003318850file" for
    // b.txt with 5.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         // A transaction opened with its chunk list has its request's number as its id.
                         "snapshot " + snapshot, "put Docs/a.txt tx=3 missing=2 puts=2",
                         "put Docs/sub/b.txt tx=8 missing=1 puts=1", "ended files=2", "snapshots " + snapshot + ":0",
                         "file Docs/a.txt size=5004 md5=" + md5Hex(std::string("0") + "0" + "33188" + "5004" + "0" + "file"),
                         "file Docs/sub/b.txt size=5 md5=" + md5Hex(std::string("0") + "0" + "33188" + "5" + "0" + "file"), "listed 2"}));

    EXPECT_EQ(cloud["snapshots"][snapshot]["msg"].asString(), "All good");
    ASSERT_EQ(cloud["files"].asArray().size(), 2u);
    EXPECT_EQ(cloud["files"].asArray()[0]["name"].asString(), "a.txt");
    EXPECT_EQ(cloud["maps"]["map-Docs-a.txt"].asInt(), 2);
    // The blocks hold the payloads as sent: the 0x01 marker and the data.
    std::string stored;
    for (const auto& block : cloud["blocks"].asObject()) {
        // Picks b.txt's block by its length: 1 marker byte and 5 for hello.
        if (block.second["payload_len"].asInt() == 6) stored = block.second["payload_hex"].asString();
    }
    EXPECT_EQ(stored, "0168656c6c6f");
    // Explains the tx ids above: the first 65 is the third request and the second 65 the eighth.
    // Each missing chunk costs one 30, so a.txt has two and b.txt one. The last three belong to
    // end-snapshot, list-snapshots and full-list.
    EXPECT_EQ(requestTypes(0), (std::vector<int>{110, 90, 65, 30, 30, 250, 250, 65, 30, 250, 250, 100, 150, 170}));

    // The same content again: the portal has every chunk, nothing is put.
    const int since = mPortal.mark();
    // A new driver process counts its requests from 1, hence tx=1.
    EXPECT_EQ(drive({"put:Docs:copy.txt:" + content}), (std::vector<std::string>{"put Docs/copy.txt tx=1 missing=0 puts=0"}));
    EXPECT_EQ(requestTypes(since), (std::vector<int>{65, 250, 250}));
}

TEST_F(CloudFSPortalTest, PortalVersionsPickTheMessages) {
    struct Case {
        const char* version;
        std::vector<int> types;
        bool guidTags;
    };
    // Neighbouring versions pin two of the switches: guid tags start at 3.1.0, and at 4.0.23 a
    // single 65 replaces 50 and 60. The change from 70 to two 250s lies somewhere after 3.1.0 and
    // no later than 4.0.22; these cases don't narrow it further.
    const Case cases[] = {
        {"3.0.99", {50, 60, 30, 70}, false},
        {"3.1.0", {50, 60, 30, 70}, true},
        {"4.0.22", {50, 60, 30, 250, 250}, true},
        {"4.0.23", {65, 30, 250, 250}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const int since = mPortal.mark();
        // The version doubles as the content, so each case brings a new chunk; with content the
        // portal already has, the 30 would not be sent.
        drive({"put:V:f" + std::to_string(n++) + ":" + c.version}, c.version);
        EXPECT_EQ(requestTypes(since), c.types);
        const JsonValue first = mPortal.log({{"kind", "cloudfs_request"}}, since).front();
        EXPECT_EQ(first["guid_tags"].asBool(), c.guidTags);
    }
}

TEST_F(CloudFSPortalTest, ScriptedErrorReachesTheDriver) {
    mPortal.command({{"cmd", "cloudfs_error"}, {"msg_type", 110}, {"occurrence", 1}, {"code", 1}, {"text", "whatever"}});
    // Starts the driver directly, because drive() fails the test on an error line, which is the
    // expected output here. The portal's text "whatever" doesn't show up: for code 1 the driver
    // prints "Out of quota".
    std::vector<std::string> argv = {builtPath(ZOVRA_CLOUDFS_DRIVER), "--port", std::to_string(mPort), "--ca", mPortal.caFile(),
                                     "--folder", "7", "current-snapshot"};
    ChildProcess driver(argv);
    EXPECT_EQ(driver.readLine(kLineTimeout), "error: Out of quota");
}

TEST_F(CloudFSPortalTest, UploadedTreeDecryptsAndInflatesWithTheStandardTools) {
    TempDir tree;
    TempDir work;
    const std::map<std::string, std::string> contents = writeTree(tree.path());
    const std::vector<std::string> lines =
        drive({"upload:" + tree.path()}, "5.0.0", {"--compress", "gzip", "--encrypt", "--block-kb", "1024"});
    // Seven files, three folders and the link make 11.
    EXPECT_EQ(lines, std::vector<std::string>{"uploaded 11 failed=0"});

    const JsonValue stored =
        mPortal.command({{"cmd", "cloudfs_store"}, {"folder", 7}, {"payloads", false}})["store"];
    std::set<std::string> names;
    for (const JsonValue& file : stored["files"].asArray())
        names.insert(file["path"].asString() + "/" + file["name"].asString());
    EXPECT_EQ(names, (std::set<std::string>{"Root/Empty folder", "Root/Sub", "Root/Sub/block.bin", "Root/Sub/deep",
                                            "Root/Sub/deep/mid.bin", "Root/Sub/small.txt", "Root/big.bin",
                                            "Root/big.txt", "Root/empty", "Root/link", "Root/one"}));
    // The driver's key: 32 bytes of 0x5a.
    const std::string hexKey = [] {
        std::string out;
        for (int i = 0; i < 32; ++i) out += "5a";
        return out;
    }();
    int n = 0;
    // Restores each entry with openssl and gzip instead of the client's own code. Byte 1 of a
    // payload is the marker and bytes 2 to 17 are the IV, so the cipher text starts at byte 18.
    // Each payload is a gzip stream of its own and the outputs are appended, so the *.bin names
    // must sort in chunk order.
    for (const auto& entry : contents) {
        SCOPED_TRACE(entry.first);
        const std::string dir = work.path() + "/" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const size_t slash = entry.first.rfind('/');
        // Sub/deep/mid.bin asks for path Root/Sub/deep and name mid.bin; an entry without a slash
        // sits in Root itself.
        const std::string path = slash == std::string::npos ? "Root" : "Root/" + entry.first.substr(0, slash);
        const std::string name = slash == std::string::npos ? entry.first : entry.first.substr(slash + 1);
        const int count = mPortal.command({{"cmd", "cloudfs_payloads"}, {"folder", 7}, {"path", path},
                                           {"name", name}, {"dir", dir}})["count"].asInt();
        // An empty file has no payload and the others have at least one; the link's payload holds
        // its target text.
        EXPECT_EQ(count == 0, entry.second.empty());
        // Each payload: 0x01, the IV, the cipher text of a gzip stream.
        TestCertificates::run("cd '" + dir + "' && : > out && for f in *.bin; do [ -e \"$f\" ] || continue; "
                              "iv=$(tail -c +2 \"$f\" | head -c 16 | od -An -tx1 | tr -d ' \\n'); "
                              "tail -c +18 \"$f\" | openssl enc -d -aes-256-cbc -K " + hexKey +
                              " -iv \"$iv\" | gzip -d >> out || exit 1; done");
        std::ifstream in(dir + "/out", std::ios::binary);
        std::stringstream restored;
        restored << in.rdbuf();
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not up to 50 MiB
        // of data.
        EXPECT_TRUE(restored.str() == entry.second) << "restored " << restored.str().size() << " of "
                                                    << entry.second.size() << " bytes";
    }
}

TEST_F(CloudFSPortalTest, RestoredTreeEqualsTheUploadedOne) {
    TempDir tree;
    TempDir target;
    writeTree(tree.path());
    const std::vector<std::string> options = {"--compress", "gzip", "--encrypt", "--block-kb", "1024"};
    ASSERT_EQ(drive({"upload:" + tree.path()}, "5.0.0", options), std::vector<std::string>{"uploaded 11 failed=0"});

    EXPECT_EQ(drive({"restore:" + target.path()}, "5.0.0", options), std::vector<std::string>{"restored 11 failed=0"});
    // diff prints nothing for equal trees, and --no-dereference compares links by their targets,
    // not by the files they lead to.
    EXPECT_EQ(TestCertificates::run("diff -r --no-dereference '" + tree.path() + "' '" + target.path() + "'"), "");
    const auto modesAndTimes = [](const std::string& root) {
        // -mindepth 1 leaves out the root, whose time writeTree doesn't set, and sort is needed
        // because find lists in directory order.
        return TestCertificates::run("cd '" + root + "' && find . -mindepth 1 -printf '%p %M %T@\\n' | sort");
    };
    EXPECT_EQ(modesAndTimes(target.path()), modesAndTimes(tree.path()));

    // Onto the identical copy: every chunk comes from the local files.
    const JsonValue before =
        mPortal.command({{"cmd", "cloudfs_block_gets"}, {"folder", 7}, {"reset", true}})["chunks"];
    // The query above also resets the counters, so the one after the second restore counts that
    // restore alone. This check shows that the first restore did fetch chunks; otherwise the empty
    // result later would prove nothing.
    EXPECT_GT(before.asObject().size(), 10u);
    EXPECT_EQ(drive({"restore:" + target.path()}, "5.0.0", options), std::vector<std::string>{"restored 11 failed=0"});
    EXPECT_TRUE(mPortal.command({{"cmd", "cloudfs_block_gets"}, {"folder", 7}})["chunks"].asObject().empty());
    EXPECT_EQ(TestCertificates::run("diff -r --no-dereference '" + tree.path() + "' '" + target.path() + "'"), "");
    EXPECT_EQ(modesAndTimes(target.path()), modesAndTimes(tree.path()));
}
