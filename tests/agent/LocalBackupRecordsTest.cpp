/*
 * Checks the small records behind local backup: how a restore request becomes restore parameters,
 * which differences between two settings or status values count, and how filter lists are looked
 * up by type. The tests build their inputs in memory and compare results directly, with no event
 * loop or portal. The filter lists are the one piece of state that outlives a call, so their test
 * relies on nothing having set them earlier and puts null back when it ends.
 */
#include "agent/localBackup/CBackupExternalStatus.h"
#include "agent/localBackup/CBackupSettings.h"
#include "agent/localBackup/CServerStatus.h"
#include "agent/localBackup/FileTypesFilters.h"
#include "agent/localBackup/RestoreParams.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A null argument leaves the attribute out altogether instead of storing an empty value, which
// lets the tests cover an absent member.
DataSet request(const char* restoreRootFolder) {
    DataSet r(DataSet::OBJ);
    if (restoreRootFolder) r.setAttribute("restoreRootFolder", DataSet(restoreRootFolder));
    return r;
}

TEST(RestoreParamsTest, RestoreRootFolderBecomesAFileSystemPath) {
    // The leading "/root" goes only when it is a whole path component in that exact case:
    // "/root/x" becomes "/x", but "/rootfiles/a" and "/Root/x" stay as given. When nothing
    // remains, or the member is absent, the folder is "/".
    struct {
        const char* given;
        const char* folder;
    } cases[] = {{"/root", "/"},       {"/root/x", "/x"},           {nullptr, "/"},
                 {"/root/", "/"},      {"/rootfiles/a", "/rootfiles/a"}, {"/Root/x", "/Root/x"},
                 {"/data/root", "/data/root"}};
    for (const auto& c : cases)
        EXPECT_EQ(c.folder, RestoreParams::fromDataSet(request(c.given)).mRestoreRootFolder)
            << (c.given ? c.given : "(absent)");
}

TEST(RestoreParamsTest, OtherMembers) {
    RestoreParams absent = RestoreParams::fromDataSet(request(nullptr));
    EXPECT_EQ(DataSet::NullDataSet, absent.mDirectoryTree);
    EXPECT_EQ("", absent.mPathToRepository);
    EXPECT_FALSE(absent.mAutomaticRebootGiven);
    EXPECT_FALSE(absent.mWholeFiles);

    DataSet r = request("/root/Users");
    DataSet tree(DataSet::OBJ, "DirEntry");
    r.setAttribute("directoryTree", tree);
    r.setAttribute("pathToRepository", DataSet("/backups/mac"));
    // An explicit false has to differ from no answer at all, so the Given flag turns true while
    // the value itself stays false.
    r.setAttribute("automaticReboot", DataSet(false));
    r.setAttribute("wholeFiles", DataSet(true));
    RestoreParams given = RestoreParams::fromDataSet(r);
    ASSERT_NE(DataSet::NullDataSet, given.mDirectoryTree);
    EXPECT_EQ("DirEntry", std::string(given.mDirectoryTree.getClass()));
    EXPECT_EQ("/backups/mac", given.mPathToRepository);
    EXPECT_EQ("/Users", given.mRestoreRootFolder);
    EXPECT_TRUE(given.mAutomaticRebootGiven);
    EXPECT_FALSE(given.mAutomaticReboot);
    EXPECT_TRUE(given.mWholeFiles);
}

TEST(CBackupSettingsTest, SameButScheduleIgnoresServerNamePortSwitchesAndLogLevel) {
    CBackupSettings a;
    a.mShare = "share";
    a.mUser = "bob";
    CBackupSettings b = a;
    b.mPort = 874;
    b.mHostName = "other";
    b.mBackupExtendedAttributes = true;
    b.mShareSupportsXattrs = true;
    b.mLogFilesLevel = 2;
    EXPECT_TRUE(a.sameButSchedule(b));

    const std::function<void(CBackupSettings&)> changes[] = {
        [](CBackupSettings& s) { s.mEnabled = true; },         [](CBackupSettings& s) { s.mShare = "x"; },
        [](CBackupSettings& s) { s.mSubdir = "x"; },           [](CBackupSettings& s) { s.mUser = "x"; },
        [](CBackupSettings& s) { s.mPassword = "x"; },         [](CBackupSettings& s) { s.mDeletedFileHandling = 1; },
        [](CBackupSettings& s) { s.mSecureConnection = 1; }, [](CBackupSettings& s) { s.mInplaceThresholdMB = 0; },
    };
    // Each change is applied to a fresh copy of a, so a failure points at one field. A change must
    // also differ from that field's default, or the copies would still match.
    for (const auto& change : changes) {
        CBackupSettings c = a;
        change(c);
        EXPECT_FALSE(a.sameButSchedule(c));
    }
}

TEST(CBackupSettingsTest, SameScheduleComparesTheSchedulesData) {
    auto schedule = [](const char* time) {
        DataSet s(DataSet::OBJ);
        s.setAttribute("time", DataSet(time));
        return s;
    };
    CBackupSettings a, b;
    EXPECT_TRUE(a.sameSchedule(b)) << "both never run";
    a.mSchedule = schedule("02:00");
    EXPECT_FALSE(a.sameSchedule(b));
    // This schedule is built separately from the one in a, so equality here comes from the content
    // and not from sharing one object.
    b.mSchedule = schedule("02:00");
    EXPECT_TRUE(a.sameSchedule(b));
    b.mSchedule = schedule("03:00");
    EXPECT_FALSE(a.sameSchedule(b));
}

TEST(LocalBackupStatusTest, Equality) {
    EXPECT_EQ((CServerStatus{true, "a"}), (CServerStatus{true, "a"}));
    EXPECT_NE((CServerStatus{true, "a"}), (CServerStatus{true, "b"}));
    EXPECT_NE((CServerStatus{false, "a"}), (CServerStatus{true, "a"}));
    // When both are ok the reason is ignored; it counts only between two failures, as the next
    // line shows.
    EXPECT_EQ((CBackupExternalStatus{true, "a"}), (CBackupExternalStatus{true, "b"}));
    EXPECT_NE((CBackupExternalStatus{false, "a"}), (CBackupExternalStatus{false, "b"}));
    EXPECT_EQ((CBackupExternalStatus{false, "a"}), (CBackupExternalStatus{false, "a"}));
    EXPECT_NE((CBackupExternalStatus{false, "a"}), (CBackupExternalStatus{true, "a"}));
    CBackupExternalStatus fresh;
    EXPECT_TRUE(fresh.mOk);
    EXPECT_EQ("", fresh.mReason);
}

TEST(FileTypesFiltersTest, ListsByType) {
    EXPECT_EQ(DataSet::NullDataSet, GetFileTypesFilters(0)) << "null until the listener sets them";
    DataSet matching(DataSet::LIST), excluded(DataSet::LIST);
    SetFileTypesFilters(matching, excluded);
    EXPECT_EQ(matching, GetFileTypesFilters(0));
    EXPECT_EQ(excluded, GetFileTypesFilters(1));
    // Types 0 and 1 select the two lists; another number gives null.
    EXPECT_EQ(DataSet::NullDataSet, GetFileTypesFilters(2));
    // Put back the initial null, since the lists stay set after the test.
    SetFileTypesFilters(DataSet::NullDataSet, DataSet::NullDataSet);
}

}  // namespace
