/*
 * Decides from two records and the settings which side of a conflict wins. conflictResolution is
 * the entry for a typed conflict: it settles read-only folders and deletions itself and passes
 * conflicts between two versions to fileChooser. That one runs through a fixed ladder of tests,
 * each reached only when the earlier ones left a tie. No state is kept between calls; tracing is
 * the only side effect.
 */
#include "libcloudBackup/syncTransfer/SyncConflictRules.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFile.h"

#include <algorithm>
#include <cstring>

namespace {

bool traced() { return (gDLevel & DBG_BACKUP) != 0; }

bool isFolder(const CloudFile* file) { return file->mFileInfo.type == FSUtils::DIR_TYPE; }

}  // namespace

// The table is indexed by the type's value, so its order must follow the ConflictType values, and
// a new type needs a name here as well as a new upper bound.
const char* SyncConflictRules::getConflict(int type) {
    static const char* const names[] = {"NoConflict",   "ModifyModify", "ModifyDelete",
                                        "DeleteDelete", "CreateCreate", "CreateDelete",
                                        "CaseConflict", "VersionConflict", "SpecialFileConflict"};
    if (type < 0 || type > SpecialFileConflict) return "Unknown Conflict";
    return names[type];
}

bool SyncConflictRules::fileCaseIsDifferent(const CloudFile* a, const CloudFile* b) {
    // Equal identifiers mean the same file under a new spelling, which is a rename and not a
    // clash.
    if (a->mGuid == b->mGuid) return false;
    if (a->mFileInfo.type != b->mFileInfo.type) return false;
    if (StringUtils::caseInsensitiveDiacriticCmp(a->mName, b->mName) != 0) return false;
    if (StringUtils::caseInsensitiveDiacriticCmp(a->mPath, b->mPath) != 0) return false;
    // Reached only when both names and paths match without regard to case; a difference left here
    // is one of spelling alone, as with "Docs" against "docs".
    return a->mName != b->mName || a->mPath != b->mPath;
}

int SyncConflictRules::fileChooser(const CloudFile* first, const CloudFile* second, const Settings& settings) {
    const char* name = second->mName.c_str();
    if (traced()) DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s'\n", name);
    if (settings.portalAlwaysWins) return 1;
    // A folder beats a file whatever their times, so past this line both are folders or neither
    // is.
    if (isFolder(first) != isFolder(second)) return isFolder(first) ? 0 : 1;
    if (first->mModifiedDate != second->mModifiedDate) {
        if (traced())
            DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s'. Check Modify time - local '%lld' remote '%lld'\n",
                     name, first->mModifiedDate, second->mModifiedDate);
        if (first->mModifiedDate < second->mModifiedDate) {
            if (traced()) DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s' choose remote file using modify time\n", name);
            return 1;
        }
        // Applies only when the local folder is the newer one, because an older one has already
        // lost above. With local time 200 and remote 100 the answer is 1 for two folders under
        // this setting, and 0 otherwise.
        if (isFolder(first) && isFolder(second) && settings.portalWinsInFolderConflict) {
            if (traced())
                DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s'. Conflict between folders - get portal's version\n",
                         name);
            return 1;
        }
        if (traced()) DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s' choose local file using modify time\n", name);
        return 0;
    }
    if (settings.portalWinsInConflict) {
        if (traced()) DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s'. Same modified time - get portal's version\n", name);
        return 1;
    }
    if (traced())
        DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s'. Check Device ID - local '%s' remote '%s'\n", name,
                 first->mGvsn.device.c_str(), second->mGvsn.device.c_str());
    // With equal times the lower device identifier wins, ignoring case. Swapping the two records
    // still selects the same device, so the outcome does not depend on which side asks.
    const std::string a = StringUtils::toLower(first->mGvsn.device);
    const std::string b = StringUtils::toLower(second->mGvsn.device);
    const size_t common = std::min(a.size(), b.size());
    int order = std::memcmp(a.data(), b.data(), common);
    // When one identifier is the beginning of the other, the shorter sorts first: "ab" against
    // "abc" gives -1, and the first record wins.
    if (order == 0 && a.size() != b.size()) order = a.size() < b.size() ? -1 : 1;
    if (order < 0) {
        if (traced()) DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s' choose local file using device id\n", name);
        return 0;
    }
    if (order > 0) {
        if (traced()) DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s' choose remote file using device id\n", name);
        return 1;
    }
    // Both versions come from the same device here, so the higher version number wins; on a full
    // tie the first record stays.
    if (first->mGvsn.version < second->mGvsn.version) {
        if (traced()) DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s' choose remote file using version\n", name);
        return 1;
    }
    if (traced()) DlogFunc(DLOG_DEBUG, "fileChooser: conflict in file '%s' choose local file using version\n", name);
    return 0;
}

bool SyncConflictRules::conflictResolution(const CloudFile* localFile, const CloudFile* portalFile, int type,
                                           bool folderReadOnly, bool localIsStub, const Settings& settings) {
    // Tested before the type, so even the types refused below yield the portal's version in a
    // read-only folder.
    if (folderReadOnly) {
        if (traced())
            DlogFunc(DLOG_DEBUG,
                     "conflictResolution: conflict in file '%s' in a Read-Only folder ==> choosing Portal's version\n",
                     portalFile->mName.c_str());
        return true;
    }
    switch (type) {
        case ModifyModify:
        case DeleteDelete:
        case CreateCreate:
            return fileChooser(localFile, portalFile, settings) == 1;
        case CaseConflict:
        case VersionConflict:
        case SpecialFileConflict:
            DlogFunc(DLOG_ERROR, "conflictResolution called with conflictType=%d, return false\n", type);
            return false;
        // False comes out in one case only: the portal's record is deleted and the local item is
        // not a stub.
        case ModifyDelete:
        case CreateDelete:
            // A portal deletion loses against a real local file; a local
            // deletion loses against a portal modification.
            return localIsStub || !portalFile->mDeleted;
        default:
            return true;
    }
}
