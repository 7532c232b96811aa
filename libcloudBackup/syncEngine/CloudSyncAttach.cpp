// The folder attach at the portal: the plain stage over all folders in a
// valid state, the encrypted stage proving each encrypted folder's key, the
// answers of both and the folder error marks.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "libcloudBackup/portal/FolderEncryptedData.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheAsync.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libmodules/LogFuncs_sync.h"

#include <ctime>
#include <vector>

namespace {

// Runs a folder attach as two requests in sequence. The plain request goes out first, and its
// answer either attaches a folder or delivers the key material that the encrypted request then
// needs. Answers reach the engine through a relay object and are matched by sequence number, and
// attachOperation decides which handler reads them. Both handlers work folder by folder, so some
// folders may fail while others go on, and a run with at least one attached folder ends by opening
// the sync connection. Folder lookups share folderDataMap under folderMapMutex, which is released
// before a request is sent or a folder is created.
const char* const FOLDER_RESULT_CLASS = "AttachFolderPortalResult";
const char* const MULTI_RESULT_CLASS = "AttachMultiFoldersPortalResult";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// A folder result's code; a result without one counts as a failure.
int resultCode(const DataSet& result) {
    // The -1 default covers a present but unreadable code as well, so a malformed result can't
    // pass as 0, which means attached.
    DataSet rc = DataSet::memberOrNull(result, "rc");
    return isPresent(rc) ? static_cast<int>(rc.intValue(-1LL)) : -1;
}

bool isAttachResultClass(const DataSet& reply) {
    // The class name may be null, and building a std::string from null is undefined, so the
    // pointer is tested first.
    const char* cls = reply.getClass();
    return cls && (std::string(cls) == FOLDER_RESULT_CLASS || std::string(cls) == MULTI_RESULT_CLASS);
}

}  // namespace

// One per request: hands the answer to the engine while it lives, then
// goes, so that an answer arriving after the engine was deleted is dropped.
class CloudSync::AttachAnswerRelay : public AAPIBufferedResponseChannel {
public:
    explicit AttachAnswerRelay(std::weak_ptr<CloudSync*> target) : target(std::move(target)) {}
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override {
        // Taking ownership first means the relay is deleted on every way out, even when the engine
        // is gone or its handler throws.
        std::unique_ptr<AttachAnswerRelay> self(this);
        if (std::shared_ptr<CloudSync*> engine = target.lock()) (*engine)->rcvResponse(request, response, body);
    }
    // An aborted request brings no answer, so the relay ends here without telling the engine.
    // Exactly one of the two callbacks may run for a relay, since either one deletes it.
    void abortResponse(const AAPIRequest*) override { delete this; }

private:
    std::weak_ptr<CloudSync*> target;
};

// Ownership of the relay depends on the result. A sequence number of 0 or more means the request
// is under way and the relay will delete itself in a callback; a negative one means it wasn't
// sent, and the unique_ptr deletes the relay here.
int CloudSync::sendAttachRequest(const std::function<int(AAPIBufferedResponseChannel*)>& send) {
    if (!managementModule) return -1;
    // Made once and shared by later requests. The engine holds the owning pointer and relays hold
    // weak ones, so they expire together when the engine's member is destroyed.
    if (!attachAnswerTarget) attachAnswerTarget = std::make_shared<CloudSync*>(this);
    auto relay = std::make_unique<AttachAnswerRelay>(attachAnswerTarget);
    const int seq = send(relay.get());
    if (seq >= 0) relay.release();
    return seq;
}

void CloudSync::attachMultiFolders() {
    std::vector<long long> ids;
    bool rootUnusable = false;
    {
        // The lock covers only the gathering of ids, so the request below is sent without it.
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        if (folderDataMap.empty()) {
            setSyncError("No folder selected for sync", 10);
            return;
        }
        for (auto& [id, folder] : folderDataMap) {
            // Every folder is reset, including those skipped just below, so state from an earlier
            // attach doesn't carry into this one.
            folder->resetSyncFolder();
            if (!folder->shouldAttachFolder()) {
                // Stays true once one skipped folder has an unusable root, but matters only if no
                // folder at all can be attached. With one good folder and one missing root, the
                // attach goes on for the good one.
                rootUnusable = rootUnusable || folder->isRootUnusable();
                continue;
            }
            DlogFunc(DLOG_INFO, "Attach Multi folders: add folder %s (id %lld) to request\n",
                     folder->getName().c_str(), id);
            ids.push_back(id);
        }
    }
    if (ids.empty()) {
        // A folder whose root is gone is what a person can mend: said as
        // such, as while the run goes on, not as an internal failure.
        if (rootUnusable)
            setSyncError("Volume unavailable", 9);
        else
            setSyncError("No folder with valid state to attach", 7);
        return;
    }
    shouldTerminate = false;
    // Must be set before the request goes out, since rcvResponse picks the handler by it: 0 for
    // the plain stage, 1 for the encrypted one.
    attachOperation = 0;
    setSyncStatus(3);
    const int seq = sendAttachRequest(
        [&](AAPIBufferedResponseChannel* channel) { return managementModule->sendAttachMultiFolders(channel, ids); });
    attachRequestSeq = static_cast<unsigned>(seq);
}

// Entered from the plain answer once at least one folder attached or delivered a usable key. It
// asks again only for folders holding a key; if there are none, it goes straight to finishAttach.
void CloudSync::attachEncryptedMultiFolders() {
    attachOperation = 1;
    extendedAttributesSupported = checkIfExtendedAttributesSupported();
    // Owns the key objects, while the map below holds bare pointers to them. Both are locals and
    // last only until the send returns. Growth of the vector moves the unique_ptrs but not the
    // objects, so the pointers in the map stay valid.
    std::vector<std::unique_ptr<FolderEncryptedData>> keys;
    std::map<long long, FolderEncryptedData*> folders;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        for (auto& [id, folder] : folderDataMap) {
            const FolderData::FolderKey* key = folder->getFolderKey();
            // No key means the folder was attached plainly or failed in the plain stage; neither
            // belongs in this request.
            if (!key) continue;
            keys.push_back(std::make_unique<FolderEncryptedData>());
            keys.back()->folderKey = key->folderKey;
            keys.back()->passphraseKey = key->keyEncryptionKey;
            folders[id] = keys.back().get();
        }
    }
    // Folders the plain stage attached need no proof: with nothing to
    // prove the attach is done.
    if (folders.empty()) {
        // No answer is awaited any more, so the sequence number of the plain request is replaced
        // and a repeat of its answer is ignored.
        attachRequestSeq = UINT_MAX;
        finishAttach(0, false, 2, true);
        return;
    }
    const int seq = sendAttachRequest([&](AAPIBufferedResponseChannel* channel) {
        return managementModule->sendEncryptedAttachMultiFolders(folders, channel, extendedAttributesSupported);
    });
    attachRequestSeq = static_cast<unsigned>(seq);
}

// succeeded: the folders the encrypted stage attached; with countPlain
// those the plain stage attached count as well.
void CloudSync::finishAttach(int succeeded, bool unhandled, int lastCode, bool countPlain) {
    // A folder with a key was already counted by the encrypted stage if it attached, so only
    // keyless ones are added. With two plain folders and one encrypted folder attached, succeeded
    // comes in as 1 and leaves as 3.
    if (countPlain) {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        for (auto& entry : folderDataMap)
            if (entry.second->getCloudFolder() && !entry.second->getFolderKey()) ++succeeded;
    }
    if (succeeded == 0) {
        DlogFunc(DLOG_ERROR, "Attach encrypted folder failed: No folder succeeded attaching, cannot continue sync\n");
        setAttachFolderErrorMsg(lastCode);
        return;
    }
    // Some folder in the encrypted answer couldn't be matched or created. Code 2 goes to folders
    // whose status is still 0, so an error set earlier for a particular folder is kept.
    if (unhandled) setUnhandledFoldersErrorMsg(2);
    lastHeal = 0;
    connectSyncConnection();
}

void CloudSync::rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) {
    // An answer without a request gets UINT_MAX, a value outside the range of ordinary sequence
    // numbers.
    const unsigned seq = request ? static_cast<unsigned>(request->mSeq) : UINT_MAX;
    if (seq != attachRequestSeq) {
        DlogFunc(DLOG_INFO,
                 "rcvResponse: Ignore sync response from portal. Portal seq (%d) is different from the request seq "
                 "(%d)\n",
                 static_cast<int>(seq), static_cast<int>(attachRequestSeq));
        return;
    }
    try {
        DataSet reply;
        // A body that doesn't parse is treated like an empty one, so the transport status is still
        // checked and reported instead of a parse error hiding it.
        try {
            reply = body.empty() ? DataSet::NullDataSet : DataSet::fromXML(body);
        } catch (const Exception&) {
            reply = DataSet::NullDataSet;
        }
        if (response.mStatus != AAPI_RC_OK) {
            std::string message = "Failed to attach folder";
            if (isPresent(reply)) {
                DataSet msg = DataSet::memberOrNull(reply, "msg");
                message += std::string(":") + (isPresent(msg) ? msg.value("") : "unknown problem");
            }
            DlogFunc(DLOG_ERROR, "Error Response: %s\n", message.c_str());
            setAttachFolderErrorMsg(2);
            return;
        }
        DataSet rc = DataSet::memberOrNull(reply, "rc");
        if (!isPresent(rc)) {
            setSyncStatus(7);
            DlogFunc(DLOG_ERROR, "rcvResponse: %s\n", "Invalid Portal response code");
            return;
        }
        if (attachOperation == 0)
            handlePlainAttachAnswer(reply, static_cast<int>(rc.intValue(-1LL)));
        else
            handleEncryptedAttachAnswer(reply, static_cast<int>(rc.intValue(-1LL)));
    } catch (const Exception& ex) {
        DlogFunc(DLOG_ERROR, "Failed with error %s\n", ex.getFullText().c_str());
        setAttachFolderErrorMsg(2);
    }
}

// Overall codes 0 and 4 both lead on to the folder results; any other ends the attach. Per folder,
// 0 means attached, 4 means encrypted and needing the second stage, and anything else is an error
// for that folder alone.
void CloudSync::handlePlainAttachAnswer(DataSet& reply, int rc) {
    DataSet delta = DataSet::memberOrNull(reply, "portalDeviceTimeDelta");
    // Done before the code is checked, so a refused attach still updates the time difference; an
    // answer without one clears it.
    setPortalTimeDelta(isPresent(delta), isPresent(delta) ? delta.intValue(0LL) : 0);
    if (rc != 0 && rc != 4) {
        setAttachFolderErrorMsg(rc);
        if (rc == 6) {
            DataSet portalTime = DataSet::memberOrNull(reply, "portalGmtTime");
            LogClocksOutOfSync(tDateTime(static_cast<long>(rs_calendar_time())),
                               tDateTime(static_cast<long>(isPresent(portalTime) ? portalTime.intValue(0LL) : 0)), "");
        }
        return;
    }
    int succeeded = 0;
    DataSet folders = DataSet::memberOrNull(reply, "folders");
    if (isPresent(folders)) {
        for (DataSet::Iterator it = folders.begin(); !it.atEnd(); ++it) {
            DataSet result = *it;
            const int folderRc = resultCode(result);
            if (folderRc == 4) {
                DataSet key = DataSet::memberOrNull(result, "encryptedFolderKey");
                DataSet salt = DataSet::memberOrNull(result, "passPhraseSalt");
                const long long id = DataSet::memberOrNull(result, "folderID").intValue(0LL);
                if (!isPresent(key) || !isPresent(salt)) {
                    DlogFunc(DLOG_ERROR, "rcvResponse: %s\n",
                             isPresent(key) ? "Failed to fetch the passphrase salt"
                                            : "Failed to fetch the encrypted Folder Key");
                    if (std::shared_ptr<FolderData> folder = getFolderData(id))
                        folder->getStatus().setStatus(FOLDER_ATTACH_FAILED);
                    // The failed folder isn't counted, but others carry on. If one folder answers
                    // 0 and another 4 without a salt, succeeded is 1 and the run continues with
                    // the first.
                    continue;
                }
                // The salt is sent as base64 and decoded here, while the key is passed on as
                // received.
                setFolderEncryptedData(id, key.value(""), StringUtils::base64Decode(salt.value("")));
                // A key that does not unwrap is key material as bad as a
                // missing one: the folder stays out of the encrypted stage.
                std::shared_ptr<FolderData> folder = getFolderData(id);
                if (folder && folder->getFolderKey())
                    ++succeeded;
                else if (folder)
                    folder->getStatus().setStatus(FOLDER_ATTACH_FAILED);
            } else if (folderRc != 0) {
                setAttachFolderErrorMsg(result, folderRc);
            } else if (createCloudSyncFolder(result)) {
                ++succeeded;
            }
        }
    }
    // Counts attached folders and folders with a ready key alike, so this also runs when nothing
    // is encrypted.
    if (succeeded > 0) {
        attachEncryptedMultiFolders();
        return;
    }
    DlogFunc(DLOG_ERROR, "Attach folder failed: No folder succeeded attaching, cannot continue sync\n");
    setAttachFolderErrorMsg(2);
}

void CloudSync::handleEncryptedAttachAnswer(DataSet& reply, int rc) {
    if (!isAttachResultClass(reply)) return;
    if (rc != 0) {
        setAttachFolderErrorMsg(rc);
        return;
    }
    int succeeded = 0;
    bool unhandled = false;
    // The code reported if nothing attaches. It stays 2 when there are no failed results,
    // otherwise the last one wins: failures 5 then 8 leave 8, which setAttachFolderErrorMsg turns
    // into status 21.
    int lastCode = 2;
    // Without folderMapMutex: each folder is looked up on its own, and
    // making it writes the sync cache, whose lock comes first.
    if (getModeFromDbXML() != 1) {
        DlogFunc(DLOG_INFO, "Cloud Sync was disabled\n");
    } else if (DataSet folders = DataSet::memberOrNull(reply, "folders"); isPresent(folders)) {
        for (DataSet::Iterator it = folders.begin(); !it.atEnd(); ++it) {
            DataSet result = *it;
            const int folderRc = resultCode(result);
            if (folderRc != 0) {
                if (!setAttachFolderErrorMsg(result, folderRc)) unhandled = true;
                lastCode = folderRc;
                continue;
            }
            long long id = 0;
            if (createCloudSyncFolder(result, id)) {
                DlogFunc(DLOG_INFO, "Attach encrypted folder completed successfully for folder %lld\n", id);
                ++succeeded;
            } else {
                unhandled = true;
            }
        }
    }
    // With sync disabled, succeeded is still 0 and plain folders aren't counted, so no connection
    // is opened.
    finishAttach(succeeded, unhandled, lastCode, getModeFromDbXML() == 1);
}

bool CloudSync::createCloudSyncFolder(DataSet folderResult) {
    long long id = 0;
    return createCloudSyncFolder(folderResult, id);
}

// folderId is written only once the answer holds an id and the cache reader exists, so callers
// should use it only after true.
bool CloudSync::createCloudSyncFolder(DataSet folderResult, long long& folderId) {
    db->validateType(FOLDER_RESULT_CLASS, folderResult);
    DataSet idValue = DataSet::memberOrNull(folderResult, "folderID");
    if (!isPresent(idValue)) {
        DlogFunc(DLOG_ERROR, "createCloudSyncFolder: %s\n", "Failed to get folder ID from portal's response");
        return false;
    }
    if (!cacheReader) {
        DlogFunc(DLOG_INFO, "createCloudSyncFolder: Sync Cache is not ready.\n");
        return false;
    }
    folderId = idValue.intValue(0LL);
    DataSet xattr = DataSet::memberOrNull(folderResult, "enableSyncWinNtExtendedAttributes");
    const bool withXattr = extendedAttributesSupported && isPresent(xattr) && xattr.boolValue(false);
    std::shared_ptr<FolderData> folder;
    {
        // The shared_ptr copy keeps the folder alive after the lock is released, even if it leaves
        // the map meanwhile.
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        auto found = folderDataMap.find(folderId);
        if (found != folderDataMap.end()) folder = found->second;
    }
    if (!folder) {
        DlogFunc(DLOG_ERROR, "createCloudSyncFolder: Failed to find data of folder %lld\n", folderId);
        return false;
    }
    const bool applied = folder->createCloudSyncFolder(folderResult, fileSyncConfiguration);
    folder->setExtendedAttributesEnabled(withXattr);
    if (!applied) return false;
    // Both branches pass the same two file states in opposite order, so exchanging them would
    // reverse the update.
    if (cacheAsync) {
        if (folder->getIsReadOnly())
            cacheAsync->sendRequestUpdateFileSyncedByFolderID(folderId, FILE_SYNC_FOLDER_READ_ONLY, FILE_SYNC_PENDING);
        else
            cacheAsync->sendRequestUpdateFileSyncedByFolderID(folderId, FILE_SYNC_PENDING, FILE_SYNC_FOLDER_READ_ONLY);
    }
    return true;
}

// An unknown folder is only logged. The caller learns the outcome by asking the folder for its key
// afterwards.
void CloudSync::setFolderEncryptedData(long long folderId, const std::string& encryptedFolderKey,
                                       const std::string& salt) {
    std::shared_ptr<FolderData> folder;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        auto found = folderDataMap.find(folderId);
        if (found != folderDataMap.end()) folder = found->second;
    }
    if (!folder) {
        DlogFunc(DLOG_ERROR, "setFolderEncryptedData: Failed to find data of folder %lld\n", folderId);
        return;
    }
    folder->setFolderEncryptedData(encryptedFolderKey, salt);
}

// Ends the attach as a whole. The code is mapped to an engine status, 8 to 21, 6 to 5 and the rest
// to 7, while the folders receive the code itself.
void CloudSync::setAttachFolderErrorMsg(int rc) {
    int status = 7;
    std::string message;
    if (rc == 8)
        status = 21;
    else if (rc == 6)
        status = 5;
    else
        message = "Unknown error";
    setSyncStatus(status);
    setUnhandledFoldersErrorMsg(rc);
    setSyncError(message, status);
    DlogFunc(DLOG_ERROR, "rcvResponse: failed with rc=%d\n", rc);
}

void CloudSync::setUnhandledFoldersErrorMsg(int rc) {
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    // Status 0 means no error has been recorded yet; other folders keep their more specific one.
    for (auto& entry : folderDataMap)
        if (entry.second->getStatus().getStatus() == 0) entry.second->setAttachFolderErrorMsg(rc);
}

// Marks one folder and returns false if the result names none that is known, which the encrypted
// stage turns into its unhandled flag.
bool CloudSync::setAttachFolderErrorMsg(DataSet& folderResult, int rcFolder) {
    char operation[32];
    if (attachOperation == 0)
        snprintf(operation, sizeof operation, "Attach folder");
    else if (attachOperation == 1)
        snprintf(operation, sizeof operation, "Attach encrypted folder");
    else
        snprintf(operation, sizeof operation, "Operation %d", attachOperation);
    const long long id = DataSet::memberOrNull(folderResult, "folderID").intValue(0LL);
    std::shared_ptr<FolderData> folder;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        auto found = folderDataMap.find(id);
        if (found != folderDataMap.end()) folder = found->second;
    }
    if (!folder) {
        DlogFunc(DLOG_ERROR, "%s failed: could not get folder data for folderID=%lld (rcFolder=%d)\n", operation, id,
                 rcFolder);
        return false;
    }
    folder->setAttachFolderErrorMsg(rcFolder);
    DlogFunc(DLOG_ERROR, "%s failed: folderID=%lld, rcFolder=%d\n", operation, id, rcFolder);
    return true;
}

// Takes the share name from the first part of the configured path: "/share/dir" gives start 1 and
// end 6, hence "share". A path without a further slash is used to its end, and one that is empty
// or only slashes gives false.
bool CloudSync::checkIfExtendedAttributesSupported() {
    if (!stubsEnabled) return false;
    DataSet path = readConfig("/config/cloudsync/path");
    if (!isPresent(path)) return false;
    const std::string text = path.value("");
    const size_t start = text.find_first_not_of('/');
    if (start == std::string::npos) return false;
    const size_t end = text.find('/', start);
    const std::string share = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return backupFSHelper && backupFSHelper->shouldSupportExtendedAttributes(share);
}
