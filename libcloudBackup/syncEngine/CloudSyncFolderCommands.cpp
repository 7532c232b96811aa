// The commands a user interface runs on one synced folder or a path inside
// one: whether it is synced, a new local folder, the portal links, excluded
// sub-folders, the copy-link defaults and restarts.
#include "common/AuthZAccess.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "common/Users.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libmodules/SessionFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// setFoldersList, excludeFolder and includeFolder all write the whole list back to this path, so
// the list a caller hands in replaces what is stored there.
const char* const FOLDERS_LIST_PATH = "/config/cloudsync/multiFoldersListTopic/foldersList";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// Prefix tests need the closing slash: "/a/doc" is a prefix of "/a/docs", but "/a/doc/" is not one
// of "/a/docs/". An empty path stays empty, so an entry without a folder is not mistaken for "/".
std::string withSep(std::string path) {
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

// The code goes out as its GenericRC name, not as a number. The callers here pass 0 once the write
// or the link is done and 1 when they turn the request down.
DataSet rcAnswer(DataSet answer, int rc) {
    answer.setAttribute("rc", DataSet(enumString("GenericRC", rc).c_str()));
    return answer;
}

bool readsTrue(const DataSet& entry, const char* name) {
    DataSet value = DataSet::memberOrNull(entry, name);
    return isPresent(value) && value.boolValue();
}

}  // namespace

// A session that seesEverything accepts passes without a look at the path. Local and authenticated
// users are checked by name, with modify asking for write access. Other kinds of peer are refused,
// so a newly added kind has no access until it is listed here.
bool CloudSync::sessionMayAccess(NASSession* session, const std::string& path, bool modify) {
    if (SessionFileAccess::seesEverything(session)) return true;
    const SessionPeer& peer = session->getPeer();
    switch (peer.kind) {
        case SessionPeer::LOCAL_USER:
        case SessionPeer::AUTHENTICATED: return AuthZAccess::instance()->checkAccessForUser(peer.name, path, modify);
        default: return false;
    }
}

// The failure travels in a completed answer, not through cmdError: rc is 1 and createFolderRC
// holds the name of the code. A client that looks only for an error reply would take the add as
// done.
void CloudSync::failCumuloCreation(CmdResponseIface* response, int code, const std::string& path) {
    const std::string name = enumString("CreateCumuloRC", code);
    DlogFunc(DLOG_ERROR, "addToCloudSync: %s not added: %s\n", path.c_str(), name.c_str());
    DataSet answer(DataSet::OBJ, "CreateCumuloResult");
    answer.setAttribute("rc", DataSet(1));
    answer.setAttribute("createFolderRC", DataSet(name.c_str()));
    response->cmdComplete(answer);
}

// Without params or a foldersList member, NullDataSet is what goes to the database. A refused
// write is thrown, not returned, so callers need no return code.
void CloudSync::setFoldersList(DataSet* params) {
    DataSet list = params ? DataSet::memberOrNull(*params, "foldersList") : DataSet::NullDataSet;
    if (!db->setWithTransaction(FOLDERS_LIST_PATH, list)) throw Exception("Failed to set the folders list");
}

// Each call matches one path part. For {"docs", "work"}, level 0 finds "docs", level becomes 1 and
// the children of "docs" are searched for "work", whose isEnabled is the answer. If a part is not
// found, the answer gets no isEnabled at all, which differs from false. The caller starts level at
// 0 and finds it moved on afterwards, since the recursion shares it.
void CloudSync::isInCloudSync(DataSet& list, unsigned& level, std::vector<std::string> pathParts, DataSet& answer) {
    if (level == pathParts.size() || !isPresent(list)) return;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        DataSet name = DataSet::memberOrNull(entry, "name");
        if (!isPresent(name) || pathParts[level] != name.value("")) continue;
        if (level + 1 == pathParts.size()) {
            answer.setAttribute("isEnabled", DataSet(readsTrue(entry, "isEnabled")));
            return;
        }
        ++level;
        DataSet children = DataSet::memberOrNull(entry, "children");
        isInCloudSync(children, level, pathParts, answer);
        // The first entry with the right name decides. Going on to a later sibling would compare
        // it with a level that already belongs to the children.
        return;
    }
}

// Turns the path into a full path for the one-argument overload, which does the comparing. A
// failed conversion is only logged: the check still runs, on a fullPath that began as the path
// itself. With skip the answer is false without any look.
bool CloudSync::pathIsSynced(const std::string& path, bool skip) {
    if (skip) return false;
    std::string fullPath = path;
    std::string volume;
    if (!syncModule->getShareFullPathAndVol(path, fullPath, volume))
        DlogFunc(DLOG_ERROR, "Assertion: \"%s\" failed on %s:%d %s\n", "getShareFullPathAndVol", __FILE__, __LINE__,
                 "pathIsSynced");
    return pathIsSynced(fullPath);
}

DataSet CloudSync::startSyncingFolderHandler(DataSet* params) {
    DataSet stored = getCloudSyncFoldersList();
    // The copy keeps changes to the list handed on from reaching the list that was read. A null
    // list has nothing to copy and goes on as it is.
    DataSet list = isPresent(stored) ? stored.clone() : stored;
    DataSet entry = params ? DataSet::memberOrNull(*params, "folderEntry") : DataSet::NullDataSet;
    bool merge = false;
    bool overrideExisting = false;
    if (params && isPresent(*params)) {
        params->getOptionalBoolVal("merge", merge);
        params->getOptionalBoolVal("overrideExisting", overrideExisting);
    }
    return startSyncingFolder(list, entry, merge, overrideExisting);
}

// Made for the session's user, never as the daemon: the parent must be
// writable by that user, and the new folder is that user's, 0755. An
// existing folder is left as it is.
void CloudSync::makeNewLocalFolder(CmdResponseIface* response, const std::string& path, NASSession* session) {
    DataSet answer(DataSet::OBJ);
    std::string fullPath = path;
    std::string volume;
    if (!syncModule->getShareFullPathAndVol(path, fullPath, volume))
        DlogFunc(DLOG_ERROR, "Assertion: \"%s\" failed on %s:%d %s\n", "getShareFullPathAndVol", __FILE__, __LINE__,
                 "makeNewLocalFolder");
    struct stat st;
    // lstat does not follow a link, so a link to a directory does not count as an existing folder;
    // it falls through to mkdir, which fails on the taken name. A user without read access also
    // falls through and is told "Permission Denied", not that the folder exists.
    if (!fullPath.empty() && ::lstat(fullPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        sessionMayAccess(session, fullPath, false)) {
        answer.setAttribute("created", DataSet(false));
        answer.setAttribute("rc", DataSet(0));
        response->cmdComplete(answer);
        return;
    }
    bool created = false;
    // mkdir doubles as the test for a name taken in the meantime, since it fails rather than reuse
    // it. Mode 0700 keeps other users out until the owner and the final mode are set.
    if (!fullPath.empty() && sessionMayAccess(session, fullPath, true) && ::mkdir(fullPath.c_str(), 0700) == 0) {
        // Through the new folder itself: the user may swap the name for a
        // link meanwhile, and the daemon must not follow it.
        const int fd = ::open(fullPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        created = fd >= 0;
        const SessionPeer* peer = session ? &session->getPeer() : nullptr;
        posix_credentials_cxx creds;
        // With no session, or with an internal peer, there is no user to give the folder to, so
        // its owner is left unchanged.
        if (created && peer && peer->kind != SessionPeer::INTERNAL) {
            if (ZVGetCredsByName(peer->name.c_str(), creds) != 0 || ::fchown(fd, creds.uid, creds.gid) != 0) {
                DlogFunc(DLOG_ERROR, "makeNewLocalFolder: cannot give %s to its user: errno %d\n", fullPath.c_str(),
                         errno);
                created = false;
            }
        }
        // Exactly 0755 whatever the daemon's umask.
        if (created && ::fchmod(fd, 0755) != 0) created = false;
        if (fd >= 0) ::close(fd);
        // A folder that could not be handed over is taken away again, or a retry would meet the
        // leftover. rmdir removes nothing but an empty directory.
        if (!created) ::rmdir(fullPath.c_str());
    }
    if (!created) {
        response->cmdError(1, "Permission Denied");
        return;
    }
    answer.setAttribute("created", DataSet(true));
    answer.setAttribute("rc", DataSet(0));
    response->cmdComplete(answer);
}

// The link is the folder's URL plus the encoded rest of the path: with real path "/vol1/docs" and
// path "/vol1/docs/a b", the rest is "/a b". The cut goes by length alone, so the path must be the
// folder or lie below it. An unknown folder, or one without a URL or a real path, gives rc 1.
DataSet CloudSync::getCumuloUrl(const std::string& path, bool invite, bool collaboration) {
    DataSet answer(DataSet::OBJ);
    std::shared_ptr<FolderData> folder = getFolderData(path);
    if (!folder || folder->folderUrl.empty() || folder->getRealPath().empty()) return rcAnswer(answer, 1);
    // substr throws when its start lies past the end, hence the length test for a path shorter
    // than the root.
    const std::string rest = path.size() > folder->getRealPath().size() ? path.substr(folder->getRealPath().size()) : "";
    std::string url = folder->folderUrl + StringUtils::urlEncode(changePathToSharePath(rest), false);
    // Both extras start with "&", so folderUrl must already have opened the parameter list they
    // continue.
    if (invite) url += "&GUI_fmInvite=true";
    if (collaboration) url += "&GUI_fmCumuloUid=" + std::to_string(folder->getFolderId());
    answer.setAttribute("url", DataSet(url.c_str()));
    return rcAnswer(answer, 0);
}

// Adds the path, relative to its synced folder, to that entry's excludeFolders and writes the
// whole list. This relies on the found entry sharing its data with list. The answer is rc 1 when
// no target is found or the path is already excluded.
DataSet CloudSync::excludeFolder(DataSet list, const std::string& path) {
    DataSet answer(DataSet::OBJ);
    std::optional<ExclusionTarget> target = findExclusionTarget(list, physicalPath(path));
    if (!target) return rcAnswer(answer, 1);
    const std::string key = normalizeExcluded(target->relative);
    DataSet excluded = DataSet::memberOrNull(target->entry, "excludeFolders");
    if (isPresent(excluded)) {
        for (DataSet::Iterator item = excluded.begin(); !item.atEnd(); ++item)
            if (normalizeExcluded((*item).value("")) == key) return rcAnswer(answer, 1);
        // Stored as given, not in the normalized form used for the comparison, so a reader has to
        // normalize stored values before comparing them, as includeFolder does.
        excluded.add(DataSet(target->relative.c_str()), -1, true);
    } else {
        DataSet fresh(DataSet::LIST, nullptr, nullptr, true);
        fresh.add(DataSet(target->relative.c_str()), -1, true);
        target->entry.setAttribute("excludeFolders", fresh);
    }
    if (!db->setWithTransaction(FOLDERS_LIST_PATH, list)) throw Exception("Failed to set the folders list");
    return rcAnswer(answer, 0);
}

// Undoes excludeFolder for an exact match. With "a" excluded, a request for "a/b" cannot be met by
// removing an item, so it ends in error 4. When neither case applies, the answer is rc 1 and
// nothing is written.
DataSet CloudSync::includeFolder(CmdResponseIface* response, DataSet list, const std::string& path) {
    DataSet answer(DataSet::OBJ);
    std::optional<ExclusionTarget> target = findExclusionTarget(list, physicalPath(path));
    if (!target) return rcAnswer(answer, 1);
    const std::string key = normalizeExcluded(target->relative);
    DataSet excluded = DataSet::memberOrNull(target->entry, "excludeFolders");
    if (!isPresent(excluded)) return rcAnswer(answer, 1);
    int index = 0;
    for (DataSet::Iterator item = excluded.begin(); !item.atEnd(); ++item, ++index) {
        const std::string value = normalizeExcluded((*item).value(""));
        if (value == key) {
            // remove takes a position, which is why index runs beside the iterator. The loop is
            // left right after, so the iterator is not used on the changed list.
            excluded.remove(index);
            if (!db->setWithTransaction(FOLDERS_LIST_PATH, list)) throw Exception("Failed to set the folders list");
            return rcAnswer(answer, 0);
        }
        // Only a folder above the path keeps it excluded.
        if (CloudUtils::isProperAncestor(value, key)) {
            DlogFunc(DLOG_ERROR, "Cannot include folder, parent folder is excluded\n");
            response->cmdError(4, "Cannot include folder");
            // The error has already gone out through response, and the null result tells the
            // caller there is no answer left to send.
            return DataSet::NullDataSet;
        }
    }
    return rcAnswer(answer, 1);
}

// Returns what getPhysicalPathToShare writes, the same conversion changePathToSharePath uses. The
// path itself is the starting value, so it is returned if the call writes nothing.
std::string CloudSync::physicalPath(const std::string& path) {
    std::string physical = path;
    syncModule->getPhysicalPathToShare(path, physical);
    return physical;
}

// Looks for the synced folder above the path; the first entry that matches decides. There is no
// target when the path is the synced folder itself or when the entry came from the template, whose
// exclusions are not the user's to change.
std::optional<CloudSync::ExclusionTarget> CloudSync::findExclusionTarget(DataSet list, const std::string& physical) {
    if (!isPresent(list)) return std::nullopt;
    const std::string target = withSep(physical);
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        const std::string root = withSep(getLocalFolder(entry));
        if (target == root) return std::nullopt;
        if (root.empty() || target.compare(0, root.size(), root) != 0) continue;
        if (readsTrue(entry, "fromTemplate")) return std::nullopt;
        // target is longer than root here, and physical lacks at most target's closing slash, so
        // the start of substr cannot pass the end. "/docs/a" under root "/docs/" gives "a".
        return ExclusionTarget{entry, physical.substr(root.size())};
    }
    return std::nullopt;
}

// Both durations are set even for an unknown folder, but permissions is then absent, so callers
// cannot count on it.
DataSet CloudSync::getCopyLinkDefaults(const std::string& path, bool isDirectory) {
    DataSet answer(DataSet::OBJ);
    answer.setAttribute("inviteLifetime", DataSet(inviteLifetime.load()));
    answer.setAttribute("invitationMaxValidityDuration", DataSet(invitationMaxValidityDuration.load()));
    std::shared_ptr<FolderData> folder = getFolderData(path);
    if (!folder) return answer;
    DataSet permissions(DataSet::LIST, nullptr, nullptr, true);
    // A single file, or a folder with the restriction, is offered mode 2 alone; other directories
    // get modes 1 to 3.
    if (folder->invitationIsRestrictedToReadOnly || !isDirectory) {
        permissions.add(DataSet(enumString("FileAccessModePortal", 2).c_str()), -1, true);
    } else {
        for (int mode : {1, 2, 3}) permissions.add(DataSet(enumString("FileAccessModePortal", mode).c_str()), -1, true);
    }
    answer.setAttribute("permissions", permissions);
    return answer;
}

void CloudSync::fixNotSyncedFiles() {
    // Raised before the call below, so that whatever that call sets going already finds the flag.
    fixNotSyncedFilesFlag = true;
    handleCallTermSync("Starting to update files not marked as synced", 0);
}

// A restart is a stop followed by a start with the entry the stop returned. The start reads the
// stored list afresh, so the stop has to come first. Each failure before the start is reported
// through response and returns null.
DataSet CloudSync::restartSyncingFolderHandler(CmdResponseIface* response, DataSet* params) {
    DataSet idValue = params ? DataSet::memberOrNull(*params, "folderID") : DataSet::NullDataSet;
    const long long id = isPresent(idValue) ? idValue.intValue(-1LL) : -1;
    if (!isPresent(idValue) || !getFolderData(id)) {
        DlogFunc(DLOG_ERROR, "Failed to get folder %lld\n", id);
        response->cmdError(1, "Folder is not in sync list");
        return DataSet::NullDataSet;
    }
    DlogFunc(DLOG_DEBUG, "Stop syncing folder %lld\n", id);
    DataSet stopped = stopSyncingFolderHandler(id);
    if (!isPresent(stopped)) {
        DlogFunc(DLOG_ERROR, "Failed to stop syncing folder %lld\n", id);
        response->cmdError(1, "Failed to stop syncing folder");
        return DataSet::NullDataSet;
    }
    DataSet startParams(DataSet::OBJ);
    startParams.setAttribute("folderEntry", DataSet::memberOrNull(stopped, "folderEntry"));
    // Both switches are spelled out because startSyncingFolderHandler takes them from its params
    // and starts merge at false.
    startParams.setAttribute("merge", DataSet(true));
    startParams.setAttribute("overrideExisting", DataSet(false));
    DlogFunc(DLOG_DEBUG, "Start syncing folder %lld\n", id);
    return startSyncingFolderHandler(&startParams);
}
