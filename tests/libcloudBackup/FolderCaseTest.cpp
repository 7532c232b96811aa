// Letter case in a synced folder: the platform's probe, the status its
// answer gives, and on a case-sensitive folder the change that would only
// differ in case from a live row of another item (a case conflict).
#include "tests/libcloudBackup/FolderTestEngine.h"

#include "tests/support/FakeClock.h"
#include "tests/support/TraceCapture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace foldertest;

namespace {

// No folder is opened here: the tests build it through makeFolder, because the probe's answer is
// what varies between them.
class FolderCaseTest : public FolderFixture {
protected:
    void SetUp() override {
        FolderFixture::SetUp();
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    }
    // The identity is read from disk at the call, so the file must already exist under this name.
    // The closing false says the item was not whole at the event, which leaves the entry to the
    // longer settle delay.
    void queue(eFileChangeAction action, const std::string& name) {
        folder->insertFile(
            {"", name, full(name), FSUtils::getFileUniqueID(full(name).c_str()), action, 0, false, 0, false},
            reader.get(), writer.get(), nullptr);
    }
    void settle() {
        // An entry has to be older than three seconds, so four let a single pass take what was
        // queued before it.
        clock.advance(4);
        folder->handleFileChangesMap(0, reader.get(), writer.get());
    }

    FakeClock clock;
};

TEST_F(FolderCaseTest, PlatformProbeAnswersForItsFolderAndLeavesNothing) {
    // A visible file of the user's lies in the folder first, so the listing below shows both a
    // leftover of the probe and a loss of the user's own file.
    std::ofstream(full("zovraTestFile")) << "the user's";
    EXPECT_EQ(CaseProbe::CASE_SENSITIVE, CaseProbe::create()->probe(root));
    std::vector<std::string> left;
    DIR* dir = ::opendir(root.c_str());
    ASSERT_NE(nullptr, dir);
    // Skips "." and ".." but still collects longer hidden names, so a dot file left by the probe
    // would fail the comparison.
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' || std::string(entry->d_name).size() > 2) left.push_back(entry->d_name);
    ::closedir(dir);
    EXPECT_EQ((std::vector<std::string>{"zovraTestFile"}), left);
    EXPECT_EQ(CaseProbe::PROBE_FAILED, CaseProbe::create()->probe(root + "/missing"));
}

TEST_F(FolderCaseTest, OnlyAFailedProbeSetsItsBit) {
    struct Case {
        CaseProbe::Answer answer;
        uint32_t bits;
        int code;
    };
    // Both successful answers give the same bits and code, and getCaseAnswer alone tells them
    // apart. The failed probe replaces FOLDER_CREATED instead of joining it.
    for (const Case& c : {Case{CaseProbe::CASE_SENSITIVE, FOLDER_CREATED, 0},
                          Case{CaseProbe::CASE_INSENSITIVE, FOLDER_CREATED, 0},
                          Case{CaseProbe::PROBE_FAILED, FOLDER_CASE_PROBE_FAILED, 11}}) {
        SCOPED_TRACE(c.answer);
        FolderData& data = makeFolder(std::make_unique<FixedCaseProbe>(c.answer));
        EXPECT_EQ(c.bits, data.getStatus().getBits());
        EXPECT_EQ(c.code, data.getStatus().getStatus());
        EXPECT_EQ(c.answer, data.getCaseAnswer());
        EXPECT_EQ(c.answer != CaseProbe::PROBE_FAILED, data.shouldAttachFolder());
    }
}

TEST_F(FolderCaseTest, NameDifferingOnlyInCaseFromAnotherItemIsAConflict) {
    makeFolder(CaseProbe::create());
    // The rest needs a disk that can hold both spellings, so the test stops here on one that
    // cannot.
    ASSERT_EQ(CaseProbe::CASE_SENSITIVE, folder->getCaseAnswer());
    std::ofstream(full("Report.txt")) << "one";
    queue(eFileChange_added, "Report.txt");
    settle();
    const std::vector<std::string> before = rows("path, name, inode, attr, gvsn_version");
    std::ofstream(full("report.txt")) << "another";
    // Capturing starts after the first file has settled, so the warnings searched below come from
    // the second one.
    TraceCapture trace(DLOG_WARNING);
    queue(eFileChange_added, "report.txt");
    settle();
    // Inode, attributes and version are compared as well as the name, so an update of the old row
    // by the new file would show too.
    EXPECT_EQ(before, rows("path, name, inode, attr, gvsn_version"));
    const std::string warnings = trace.captured();
    EXPECT_NE(std::string::npos, warnings.find("report.txt")) << warnings;
    EXPECT_NE(std::string::npos, warnings.find("Report.txt")) << warnings;
}

TEST_F(FolderCaseTest, CaseInsensitiveFolderKeepsACaseRenameARename) {
    // A fixed answer makes the folder behave as case-insensitive whatever the disk below the test
    // does.
    makeFolder(std::make_unique<FixedCaseProbe>(CaseProbe::CASE_INSENSITIVE));
    EXPECT_TRUE(folder->shouldAttachFolder());
    ASSERT_EQ(0, ::mkdir(full("Docs").c_str(), 0755));
    folder->insertFile({"", "Docs", full("Docs"), FSUtils::getFileUniqueID(full("Docs").c_str()), eFileChange_added, 0,
                        true, 0, false},
                       reader.get(), writer.get(), nullptr);
    settle();
    const std::string guid = rows("guid_device || ':' || guid_version").front();
    ASSERT_EQ(0, ::rename(full("Docs").c_str(), full("docs").c_str()));
    // Nothing exists under the old name any more, so this event carries the zero identity, and the
    // pair cannot be joined by comparing the identities of its two events.
    folder->insertFile(
        {"", "Docs", full("Docs"), FileUniqueId::ZERO_UNIQUE_ID, eFileChange_move_from, 0, true, 0, false},
        reader.get(), writer.get(), nullptr);
    folder->insertFile({"", "docs", full("docs"), FSUtils::getFileUniqueID(full("docs").c_str()), eFileChange_move_to,
                        0, true, 0, false},
                       reader.get(), writer.get(), nullptr);
    settle();
    EXPECT_EQ((std::vector<std::string>{"/docs"}), places());
    // An unchanged guid shows that the row was renamed; a deletion followed by an addition could
    // also end with "/docs" alone.
    EXPECT_EQ(guid, rows("guid_device || ':' || guid_version").front());
}

}  // namespace
