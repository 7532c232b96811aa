// The rules of a sync conflict: type names, case and Unicode-form clashes,
// which version wins and how each conflict type is settled.
#include "fileSync/CloudFile.h"
#include "libcloudBackup/syncTransfer/SyncConflictRules.h"

#include <gtest/gtest.h>

namespace {

using Settings = SyncConflictRules::Settings;

CloudFile record(const std::string& path, const std::string& name, const std::string& guidDevice, long long guid,
                 FSUtils::fileType type = FSUtils::FILE_TYPE) {
    CloudFile file;
    file.mPath = path;
    file.mName = name;
    file.mGuid.device = guidDevice;
    file.mGuid.version = guid;
    file.mFileInfo.type = type;
    return file;
}

CloudFile version(long long modified, const std::string& gvsnDevice, long long gvsn,
                  FSUtils::fileType type = FSUtils::FILE_TYPE, bool deleted = false) {
    CloudFile file = record("p", "f.txt", "g", 1, type);
    file.mModifiedDate = modified;
    file.mGvsn.device = gvsnDevice;
    file.mGvsn.version = gvsn;
    file.mDeleted = deleted;
    return file;
}

TEST(SyncConflictRulesTest, TypeNames) {
    const char* expected[] = {"NoConflict",   "ModifyModify", "ModifyDelete",    "DeleteDelete",       "CreateCreate",
                              "CreateDelete", "CaseConflict", "VersionConflict", "SpecialFileConflict"};
    for (int type = 0; type <= 8; ++type) EXPECT_STREQ(SyncConflictRules::getConflict(type), expected[type]);
    EXPECT_STREQ(SyncConflictRules::getConflict(9), "Unknown Conflict");
    EXPECT_STREQ(SyncConflictRules::getConflict(-1), "Unknown Conflict");
}

TEST(SyncConflictRulesTest, CaseAndUnicodeFormClashesOfDifferentFiles) {
    const std::string composed = "caf\xc3\xa9.txt";   // é as one code point
    const std::string decomposed = "cafe\xcc\x81.txt";  // e + combining acute
    struct Case {
        const char* what;
        CloudFile a;
        CloudFile b;
        bool expected;
    } cases[] = {
        {"letter case, other GUIDs", record("", "Report.txt", "d", 1), record("", "report.txt", "d", 2), true},
        {"letter case, same GUID", record("", "Report.txt", "d", 1), record("", "report.txt", "d", 1), false},
        {"folder path case", record("A", "r.txt", "d", 1), record("a", "r.txt", "d", 2), true},
        {"NFC against NFD", record("", composed, "d", 1), record("", decomposed, "e", 1), true},
        {"identical names", record("", "r.txt", "d", 1), record("", "r.txt", "d", 2), false},
        {"other names", record("", "r.txt", "d", 1), record("", "s.txt", "d", 2), false},
        {"file against folder", record("", "Report", "d", 1), record("", "report", "d", 2, FSUtils::DIR_TYPE), false},
        {"same GUID device in another case", record("", "Report.txt", "D", 1), record("", "report.txt", "d", 1), true},
    };
    for (const Case& c : cases) EXPECT_EQ(SyncConflictRules::fileCaseIsDifferent(&c.a, &c.b), c.expected) << c.what;
}

TEST(SyncConflictRulesTest, FileChooserTable) {
    Settings plain;
    Settings always;
    always.portalAlwaysWins = true;
    Settings sameTimePortal;
    sameTimePortal.portalWinsInConflict = true;
    Settings folderPortal;
    folderPortal.portalWinsInFolderConflict = true;
    const auto dir = FSUtils::DIR_TYPE;
    struct Case {
        const char* what;
        CloudFile first;
        CloudFile second;
        Settings settings;
        int expected;
    } cases[] = {
        {"portal always wins", version(200, "a", 1), version(100, "b", 1), always, 1},
        {"first is the folder", version(100, "a", 1, dir), version(200, "b", 1), plain, 0},
        {"second is the folder", version(200, "a", 1), version(100, "b", 1, dir), plain, 1},
        {"first older", version(100, "z", 1), version(200, "a", 1), plain, 1},
        {"first newer", version(200, "a", 1), version(100, "z", 1), plain, 0},
        {"folders, first newer", version(200, "a", 1, dir), version(100, "z", 1, dir), plain, 0},
        {"folders, first newer, portal wins folders", version(200, "a", 1, dir), version(100, "z", 1, dir),
         folderPortal, 1},
        {"files, first newer, portal wins folders", version(200, "a", 1), version(100, "z", 1), folderPortal, 0},
        {"same time, portal wins", version(100, "a", 1), version(100, "b", 1), sameTimePortal, 1},
        {"same time, ABC against abd", version(100, "ABC", 9), version(100, "abd", 1), plain, 0},
        {"same time, abd against ABC", version(100, "abd", 1), version(100, "ABC", 9), plain, 1},
        {"same time, prefix is smaller", version(100, "ab", 1), version(100, "abc", 1), plain, 0},
        {"same device, versions 5 and 7", version(100, "abc", 5), version(100, "ABC", 7), plain, 1},
        {"same device, versions 7 and 7", version(100, "abc", 7), version(100, "ABC", 7), plain, 0},
        {"same device, versions 8 and 7", version(100, "abc", 8), version(100, "abc", 7), plain, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SyncConflictRules::fileChooser(&c.first, &c.second, c.settings), c.expected) << c.what;
}

TEST(SyncConflictRulesTest, ResolutionByType) {
    Settings plain;
    const CloudFile localNewer = version(200, "a", 1);
    const CloudFile portalOlder = version(100, "b", 1);
    const CloudFile portalNewer = version(300, "b", 1);
    const CloudFile portalDeleted = version(100, "b", 1, FSUtils::FILE_TYPE, true);
    struct Case {
        const char* what;
        const CloudFile* portal;
        int type;
        bool readOnly;
        bool stub;
        bool expected;
    } cases[] = {
        {"ModifyModify, local newer", &portalOlder, ModifyModify, false, false, false},
        {"ModifyModify, portal newer", &portalNewer, ModifyModify, false, false, true},
        {"DeleteDelete by dates", &portalNewer, DeleteDelete, false, false, true},
        {"CreateCreate like ModifyModify", &portalOlder, CreateCreate, false, false, false},
        {"ModifyDelete, portal deletes a real file", &portalDeleted, ModifyDelete, false, false, false},
        {"ModifyDelete, portal deletes a stub", &portalDeleted, ModifyDelete, false, true, true},
        {"ModifyDelete, portal modifies", &portalOlder, ModifyDelete, false, false, true},
        {"CreateDelete like ModifyDelete", &portalDeleted, CreateDelete, false, false, false},
        {"CaseConflict unsettled", &portalNewer, CaseConflict, false, false, false},
        {"VersionConflict unsettled", &portalNewer, VersionConflict, false, false, false},
        {"SpecialFileConflict unsettled", &portalNewer, SpecialFileConflict, false, false, false},
        {"NoConflict", &portalOlder, NoConflict, false, false, true},
        {"above the table", &portalOlder, 12, false, false, true},
        {"read-only, local newer", &portalOlder, ModifyModify, true, false, true},
        {"read-only, case conflict", &portalOlder, CaseConflict, true, false, true},
        {"read-only, version conflict", &portalOlder, VersionConflict, true, false, true},
        {"read-only, special file", &portalOlder, SpecialFileConflict, true, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SyncConflictRules::conflictResolution(&localNewer, c.portal, c.type, c.readOnly, c.stub, plain),
                  c.expected)
            << c.what;
}

}  // namespace
