// The backup folder of the device: attaching it (plainly or with the keys of
// an encrypted folder), creating it, storing the key material and setting
// the folder's transfer parameters from the portal's answer; beside that the
// cache clearing, the quota and seeding requests and the logical file
// system's answers.
#include "libcloudBackup/backup/SyncModule.h"

#include "libcloudBackup/backup/SeedingTask.h"

#include "libcloudBackup/backup/BackupQuotaTask.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFolder.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/backup/ModuleSyncEngine.h"
#include "libcloudBackup/backupSets/CloudCacheWrapper.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "libcloudBackup/portal/ManagementModule.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// mFolderOpKind holds one of these while a folder request is out. The answers share one channel,
// and receiveFolderAnswer picks its branch by this value.
constexpr int kOpAttach = 0;
constexpr int kOpEncryptedAttach = 1;
constexpr int kOpCreate = 2;

constexpr int kKeyLen = FolderKeys::kKeyLen;
constexpr int kSaltLen = FolderKeys::kSaltLen;
// Where the parts of the folder key record start.
constexpr int kFolderKeyAt = 0;
// The record is folder key, then passphrase key, then salt. With 32-byte keys the parts start at
// 0, 32 and 64.
constexpr int kPassphraseKeyAt = kKeyLen;
constexpr int kSaltAt = 2 * kKeyLen;

const char* const kWrongPassphrase = "The encryption passphrase is incorrect";
const char* const kOwnPassphraseNeeded =
    "You already have a passphrase protected backup. Select \"Use my own secret passphrase\", then enter your "
    "backup passphrase.";

bool tracing() { return (gDLevel & DBG_BACKUP) != 0; }

bool isNull(const DataSet& value) { return value == DataSet::NullDataSet; }

// A null object gives a null member, so a lookup can be chained onto a database read without
// testing the read first.
DataSet memberOf(const DataSet& object, const char* name) {
    return isNull(object) ? DataSet::NullDataSet : object.getAttributeNoThrow(name);
}

int intOr(const DataSet& object, const char* name, int fallback) {
    const DataSet value = memberOf(object, name);
    return isNull(value) ? fallback : static_cast<int>(value.intValue());
}

bool boolOr(const DataSet& object, const char* name, bool fallback) {
    const DataSet value = memberOf(object, name);
    return isNull(value) ? fallback : value.boolValue();
}

// The fallback stands in for an absent member only. A member that exists without a text gives an
// empty string.
std::string textOr(const DataSet& object, const char* name, const std::string& fallback) {
    const DataSet value = memberOf(object, name);
    return isNull(value) ? fallback : std::string(value.value(""));
}

std::string base64(const char* bytes, int length) {
    return StringUtils::base64Encode(bytes, static_cast<unsigned>(length));
}

// A password member in clear text; "" when absent.
std::string revealed(const DataSet& value) { return isNull(value) ? std::string() : Password(value.value("")).getClear(); }

// Wiped when it goes, whatever way the call ends.
struct KeyBuffer {
    // Starts zeroed, so no leftover stack content is taken for a key.
    char bytes[kKeyLen] = {};
    // OPENSSL_cleanse is used because a plain memset on memory about to go out of use may be
    // optimized away.
    ~KeyBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The 32-byte passphrase key a stored base64 text holds; false for any
// other length.
bool decodeKey(const std::string& text, char* out) {
    // The decoded copy holds the key in clear, so it is wiped below whether or not the length
    // fits. On false, out is left untouched; on true, exactly kKeyLen bytes have been written to
    // it.
    std::string decoded = StringUtils::base64Decode(text);
    const bool ok = decoded.size() == static_cast<size_t>(kKeyLen);
    if (ok) std::memcpy(out, decoded.data(), kKeyLen);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return ok;
}

void removeFile(const std::string& path) {
    // A file that is not there counts as deleted. Other errors are logged and not thrown, so the
    // loop in clearCache goes on to the next file.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        DlogFunc(DLOG_ERROR, "Failed to delete %s: %s\n", path.c_str(), std::strerror(errno));
}

}  // namespace

// ------------------------------------------------------------ The answers

SyncModule::FolderKeyRecord::~FolderKeyRecord() { OPENSSL_cleanse(bytes, sizeof bytes); }

// One per request: hands the answer or the abort to the module while it
// lives, then goes.
class SyncModule::FolderAnswerRelay : public AAPIBufferedResponseChannel {
public:
    explicit FolderAnswerRelay(std::weak_ptr<SyncModule*> target) : mTarget(std::move(target)) {}
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override {
        // Takes ownership of the relay itself, so it is deleted when the call ends, even if the
        // module throws. Nothing may touch the relay after this method returns.
        std::unique_ptr<FolderAnswerRelay> self(this);
        // The lock fails once the module's shared cell is gone, and the late answer is then
        // dropped.
        if (std::shared_ptr<SyncModule*> module = mTarget.lock()) (*module)->rcvResponse(request, response, body);
    }
    void abortResponse(const AAPIRequest* request) override {
        std::unique_ptr<FolderAnswerRelay> self(this);
        if (std::shared_ptr<SyncModule*> module = mTarget.lock()) (*module)->abortResponse(request);
    }

private:
    std::weak_ptr<SyncModule*> mTarget;
};

std::unique_ptr<AAPIBufferedResponseChannel> SyncModule::folderAnswerChannel() {
    // One cell with the module's address is made on first use and shared by the relays. The module
    // holds the lasting reference, the relays just weak ones, so they find it expired after the
    // module has gone.
    if (!mFolderAnswerTarget) mFolderAnswerTarget = std::make_shared<SyncModule*>(this);
    return std::make_unique<FolderAnswerRelay>(mFolderAnswerTarget);
}

// Returns the sequence number that send reports, or a negative value when nothing was sent.
// Callers keep it in mPendingSeq, by which receiveFolderAnswer knows the answer that belongs to
// the latest request.
int SyncModule::sendFolderRequest(const std::function<int(AAPIBufferedResponseChannel*)>& send) {
    // Checked before send is called, which is why the lambdas passed in use mManagementModule
    // without a test of their own.
    if (!mManagementModule) return -1;
    std::unique_ptr<AAPIBufferedResponseChannel> channel = folderAnswerChannel();
    mFolderRequestEnded = false;
    const int seq = send(channel.get());
    // No answer will come for a request that was not sent, so it counts as ended, and the channel
    // is freed by its unique_ptr.
    if (seq < 0) mFolderRequestEnded = true;
    // A sent request's relay deletes itself on the answer or the abort.
    if (seq >= 0) channel.release();
    return seq;
}

// ----------------------------------------------------------- Status words

void SyncModule::setFolderStatus(const std::string& text, int status) {
    // Text and status change under one lock, so a reader holding it sees a pair that belongs
    // together. mStatusTextStatus records the status the text was written for.
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    mStatusText = text;
    mBackupConfStatus = status;
    mStatusTextStatus = status;
}

void SyncModule::setFolderStatusText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    mStatusText = text;
    // Only the text is new; it is tied to whatever status holds at this moment.
    mStatusTextStatus = mBackupConfStatus;
}

std::string SyncModule::getStatusText() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    return mStatusText;
}

int SyncModule::getPassphraseProtectionPolicy() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    return mPassphrasePolicy;
}

// Writes the failure into the backup history, building the history and its syncLastStatus member
// first if they are missing. mBackupHistoryMutex is not recursive, so a caller must not hold it.
void SyncModule::setLastFailure(const std::string& text) {
    std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
    DataSet last = memberOf(mBackupHistory, "syncLastStatus");
    if (isNull(last)) {
        if (isNull(mBackupHistory)) mBackupHistory = DataSet(DataSet::OBJ, "BackupHistory");
        last = DataSet(DataSet::OBJ, "SyncLastStatus");
        mBackupHistory.setAttribute("syncLastStatus", last);
        // Fetched again from the history, so the two writes below go through the member as the
        // history hands it out.
        last = mBackupHistory.get("syncLastStatus");
    }
    last.setAttribute("lastSyncResult", DataSet(text.c_str()));
    last.setAttribute("lastSyncRC", DataSet(enumString("GenericRC", 1).c_str()));
}

// Maps the attach result code to a text and a status, then records both in the status and the
// backup history. Codes without a case of their own, such as 6, end as an unknown internal error.
void SyncModule::setAttachFolderErrorMsg(int rc) {
    std::string text;
    int status = kConfPermissionDenied;
    switch (rc) {
        case 1:
            text = "No backup folder exists for this device";
            status = kConfNoFolder;
            break;
        case 2:
            text = "Internal server error";
            status = kConfInternalError;
            break;
        case 3:
            text = "Permission denied";
            // A refusal while the service is not enabled becomes kConfDisabled and not a denied
            // permission. That status makes attachFolder return without sending anything.
            status = mManagementModule && mManagementModule->isBackupServiceEnabled() ? kConfPermissionDenied
                                                                                        : kConfDisabled;
            break;
        case 4:
            // Returns early: an encrypted folder is shown in the status but not entered in the
            // history as a failed backup.
            setFolderStatus("Folder encrypted", kConfPermissionDenied);
            if (tracing()) DlogFunc(DLOG_DEBUG, "rcvResponse: %s\n", "Folder encrypted");
            return;
        // Also used by attachEncryptedFolder when the keys at hand cannot open the folder, without
        // asking the portal.
        case 5:
            text = kWrongPassphrase;
            break;
        case 7:
            text = "Too many attach attempts. The encryption passphrase is incorrect";
            break;
        default:
            text = "Unknown error";
            status = kConfInternalError;
            break;
    }
    setFolderStatus(text, status);
    setLastFailure(text);
    DlogFunc(DLOG_ERROR, "rcvResponse: %s\n", text.c_str());
}

// The create codes have their own meaning: 1 is an internal error here, while for an attach it
// means that no folder exists. Only the text changes; the status stays as the attach before it
// left it.
void SyncModule::setCreateFolderErrorMsg(int rc) {
    const char* text = rc == 1   ? "Create folder failed: Internal server error"
                       : rc == 2 ? "Create folder failed: Permission denied"
                       : rc == 3 ? "Create folder failed: Folder already exists"
                                 : "Create folder failed: Unknown error";
    setFolderStatusText(text);
    DlogFunc(DLOG_ERROR, "rcvResponse: %s\n", text);
}

// --------------------------------------------------------------- Requests

int SyncModule::attachFolder(bool createIfMissing) {
    // Used up by receivePlainAttach when the portal reports that there is no folder. The overload
    // without an argument leaves the flag as it stands.
    mCreateIfMissing = createIfMissing;
    return attachFolder();
}

// Sends the plain attach, the first step for every folder; an encrypted one is answered with code
// 4 and leads to a second request. Returns the sequence number, a negative value if nothing was
// sent, or 0 when backup is disabled.
int SyncModule::attachFolder() {
    {
        std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
        if (mBackupConfStatus == kConfDisabled) return 0;
        // Before the status says so: an attach under way is not one answered.
        mFolderRequestEnded = false;
    }
    setFolderStatus("Attaching", kConfAttaching);
    // Set before sending, since the answer is interpreted by it.
    mFolderOpKind = kOpAttach;
    mPendingSeq = sendFolderRequest([this](AAPIBufferedResponseChannel* channel) {
        return mManagementModule->sendAttachFolder(channel, false, -1);
    });
    return mPendingSeq;
}

// Second step for an encrypted folder: get the passphrase key, unwrap the folder key with it, fill
// the key record and send the portal proof of both. A given secret is used as the passphrase key
// directly; without one the key is derived from passphrase and salt.
void SyncModule::attachEncryptedFolder(const std::string& wrappedFolderKey, const std::string& salt,
                                       DataSet sharedSecret, int encryptionMode) {
    KeyBuffer passphraseKey;
    const std::string stored = isNull(sharedSecret) ? std::string() : std::string(sharedSecret.value(""));
    if (stored.empty()) {
        std::string passphrase;
        // Mode 2 needs the user's passphrase from the settings and mode 1 does not. Any other mode
        // is a configuration error.
        if (encryptionMode == 2) {
            const DataSet value = mDB->get(mBackupSettingsPath + "/passPhrase", nullptr, false, false);
            if (isNull(value)) throw Exception("Failed to get passPhrase");
            passphrase = revealed(value);
        } else if (encryptionMode != 1) {
            throw Exception("Configuration error: encryption mode is not correct");
        }
        FolderKeys::passphraseKey(passphrase, salt, passphraseKey.bytes);
        // The clear passphrase is wiped as soon as the key is derived from it.
        OPENSSL_cleanse(passphrase.data(), passphrase.size());
    } else if (!decodeKey(stored, passphraseKey.bytes)) {
        // A stored key of another length can unlock nothing.
        DlogFunc(DLOG_ERROR, "Failed to create folder key\n");
        setAttachFolderErrorMsg(5);
        return;
    }
    mFolderOpKind = kOpEncryptedAttach;
    KeyBuffer folderKey;
    if (!FolderKeys::getFolderKey(wrappedFolderKey, passphraseKey.bytes, folderKey.bytes)) {
        // A check code made of no key would only count as a failed attempt.
        DlogFunc(DLOG_ERROR, "Failed to create folder key\n");
        setAttachFolderErrorMsg(5);
        return;
    }
    // Filled only after the unwrapping succeeded, so a failed attempt does not damage the record.
    // It is read again when the answer comes: createCloudFolder takes the folder key from it, and
    // the settings get its passphrase key and salt.
    std::memcpy(mFolderKeyRecord.bytes + kFolderKeyAt, folderKey.bytes, kKeyLen);
    std::memcpy(mFolderKeyRecord.bytes + kPassphraseKeyAt, passphraseKey.bytes, kKeyLen);
    // Zeroed first because the copy below takes at most kSaltLen bytes. A salt two bytes short
    // leaves two zero bytes at the end instead of remains of an earlier one; a longer salt is cut.
    std::memset(mFolderKeyRecord.bytes + kSaltAt, 0, kSaltLen);
    std::memcpy(mFolderKeyRecord.bytes + kSaltAt, salt.data(), std::min(salt.size(), static_cast<size_t>(kSaltLen)));
    // Kept until the answer arrives, when storeAttachedKeys writes it to the settings.
    mEncryptionModeName = enumString("EncryptionMode", encryptionMode);
    // Capturing the local key buffers by reference is fine because sendFolderRequest calls the
    // lambda before it returns.
    mPendingSeq = sendFolderRequest([&](AAPIBufferedResponseChannel* channel) {
        return mManagementModule->sendEncryptedAttachFolder(folderKey.bytes, passphraseKey.bytes, channel, false,
                                                            -1);
    });
}

// Creates the folder in the mode the settings name. Unencrypted, it sends no keys; otherwise it
// gathers passphrase key and salt, makes a new folder key and sends all three, keeping them in the
// record for the answer.
void SyncModule::createFolder() {
    const DataSet settings = mDB->get(mBackupSettingsPath, nullptr, false, false);
    const DataSet modeValue = memberOf(settings, "encryptionMode");
    // No mode set means 0, no encryption. A name the enum does not know throws instead of silently
    // creating an unencrypted folder.
    const int mode = isNull(modeValue) ? 0 : enumOrdinalThrows("EncryptionMode", modeValue.value(""));
    if (mode == 0) {
        mFolderOpKind = kOpCreate;
        mPendingSeq = sendFolderRequest([this](AAPIBufferedResponseChannel* channel) {
            return mManagementModule->sendCreateFolder(0, nullptr, nullptr, "", channel);
        });
        return;
    }
    KeyBuffer passphraseKey;
    std::string salt;
    const DataSet secret = memberOf(settings, "sharedSecret");
    if (!isNull(secret)) {
        if (!decodeKey(revealed(secret), passphraseKey.bytes)) throw Exception("Failed to get sharedSecret");
        const DataSet storedSalt = memberOf(settings, "passPhraseSalt");
        // The stored secret is a finished passphrase key and belongs to the salt it was made with.
        // A new salt would not lead back to the same key, so a missing one is an error.
        if (isNull(storedSalt)) throw Exception("Failed to get passPhraseSalt");
        salt = StringUtils::base64Decode(storedSalt.value(""));
    } else {
        std::string passphrase;
        if (mode == 2) {
            const DataSet value = memberOf(settings, "passPhrase");
            if (isNull(value)) throw Exception("Failed to get passPhrase");
            passphrase = revealed(value);
        }
        // With no stored key, a fresh salt is made first, because the passphrase key is derived
        // from both.
        salt = FolderKeys::createSalt();
        FolderKeys::passphraseKey(passphrase, salt, passphraseKey.bytes);
        OPENSSL_cleanse(passphrase.data(), passphrase.size());
    }
    std::memcpy(mFolderKeyRecord.bytes + kPassphraseKeyAt, passphraseKey.bytes, kKeyLen);
    std::memset(mFolderKeyRecord.bytes + kSaltAt, 0, kSaltLen);
    std::memcpy(mFolderKeyRecord.bytes + kSaltAt, salt.data(), std::min(salt.size(), static_cast<size_t>(kSaltLen)));
    // Written straight into the record, which spares another clear copy of the key.
    FolderKeys::createFolderKey(mFolderKeyRecord.bytes + kFolderKeyAt);
    mFolderOpKind = kOpCreate;
    mPendingSeq = sendFolderRequest([&](AAPIBufferedResponseChannel* channel) {
        return mManagementModule->sendCreateFolder(mode, mFolderKeyRecord.bytes + kPassphraseKeyAt,
                                                   mFolderKeyRecord.bytes + kFolderKeyAt, salt, channel);
    });
}

// ---------------------------------------------------- The folder's settings

void SyncModule::attached(DataSet answer, bool encrypted, const char* folderKey) {
    // An answer that carries a folder id settles the matter, so a request still under way is
    // forgotten. Without the id that request stays valid, and createCloudFolder reports what is
    // missing.
    if (!isNull(memberOf(answer, "folderID"))) {
        dropPendingFolderAnswer();
        mFolderRequestEnded = true;
    }
    createCloudFolder(answer, encrypted, folderKey);
}

// Puts the module in the attaching state without sending anything; the outcome comes in through
// attached or folderNotCreated. A disabled backup keeps its status.
void SyncModule::creatingFolder() {
    if (!folderAttachable()) return;
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (mBackupConfStatus == kConfDisabled) return;
    dropPendingFolderAnswer();
    mFolderRequestEnded = false;
    setFolderStatus("Attaching", kConfAttaching);
}

void SyncModule::folderNotCreated() {
    // Whether the device has a folder after all is the portal's to say.
    if (folderAttachable()) {
        attachFolder();
        return;
    }
    // Nothing can be asked of the portal now, so the wait begun in creatingFolder is ended here.
    mFolderRequestEnded = true;
}

// An attach makes sense only with an initialized module, a portal link and stored backup settings.
bool SyncModule::folderAttachable() {
    return mInitialized && portalLinkUp() && !isNull(readOrNull(mBackupSettingsPath));
}

void SyncModule::dropPendingFolderAnswer() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    // A request that was sent has a number of 0 or more, so with -1 here receiveFolderAnswer
    // ignores whatever answer still arrives.
    mPendingSeq = -1;
    mCreateIfMissing = false;
}

// Returns the reason to show the user, or an empty text when a new folder may be created. The
// locks are taken one after another and not nested.
std::string SyncModule::whyNoNewBackupFolder() {
    if (isBackupRunning())
        return "A backup of this device is running. A new backup folder would leave what it stores where this "
               "device can no longer restore it, so none was created.";
    {
        std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
        // Only these two states mean that a folder is attached; without one there are no backups
        // to lose sight of.
        if (mBackupConfStatus != kConfConfiguring && mBackupConfStatus != kConfOK) return "";
    }
    bool holdsBackups = false;
    {
        std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
        // Either sign is enough: a history with no successful run but totalFiles 12 still blocks a
        // new folder.
        holdsBackups = !textOr(mBackupHistory, "lastSuccessfulSync", "").empty() ||
                       intOr(mBackupHistory, "totalFiles", 0) > 0;
    }
    if (!holdsBackups) return "";
    return "This device already has backups in its backup folder at the portal. A new folder would leave them "
           "where this device can no longer restore them, so none was created: encryption is set up before the "
           "first backup.";
}

// The presence of sharedSecret in the settings decides whether the folder is set up as encrypted.
// The callers that obtain new keys must therefore store them before calling this.
void SyncModule::createCloudFolder(DataSet answer) {
    const DataSet secret = mDB->get(mBackupSettingsPath + "/sharedSecret", nullptr, false, false);
    if (!isNull(secret))
        createCloudFolder(answer, true, mFolderKeyRecord.bytes);
    else
        createCloudFolder(answer, false, nullptr);
}

// Applies the portal's answer: history first, then the transfer parameters, then the folder
// itself. While a run is active its history and folder are left alone, though the extended
// attribute setting and the status still change.
void SyncModule::createCloudFolder(DataSet answer, bool encrypted, const char* keyRecord) {
    mDB->validateType("AttachFolderPortalResult", answer);
    const DataSet folderId = memberOf(answer, "folderID");
    // Without an id there is no folder to set up, so only the status text changes and history and
    // parameters stay as they were.
    if (isNull(folderId)) {
        const char* text = "Failed to get folder ID from portal's response";
        setFolderStatusText(text);
        DlogFunc(DLOG_ERROR, "createCloudFolder: %s\n", text);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> running(mRunningLock);
        if (!isRunning()) {
            DataSet history = memberOf(answer, "backupHistory");
            if (isNull(history)) {
                // setLastFailure takes mBackupHistoryMutex itself, which is why the lock is taken
                // only in the other branch.
                setLastFailure("Backup history details were not received from portal");
            } else {
                DataSet copy = history.clone();
                std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
                // Run ends the module holds from another folder, or from
                // before any, are not this folder's to keep.
                if (getFolderId() != folderId.int64Value()) mBackupHistory = DataSet::NullDataSet;
                setBackupHistory(copy);
            }
        }
    }
    // A parameter the portal leaves out gets its default: the CloudFolder sizes, compression and
    // encryption on, extended attributes off.
    const int averageBlockSizeKb = intOr(answer, "averageBlockSizeKb", CloudFolder::kDefaultAverageBlockSizeKb);
    const int averageMapFileSizeKb =
        intOr(answer, "averageMapFileSizeKb", CloudFolder::kDefaultAverageMapFileSizeKb);
    const bool compress = boolOr(answer, "shouldCompress", true);
    const DataSet method = memberOf(answer, "compressionMethod");
    // A method that is absent counts as 0, but a name the enum does not know throws, and
    // rcvResponse turns that into an internal error.
    const int compressionMethod = isNull(method) ? 0 : enumOrdinalThrows("CompressionMethod", method.value(""));
    const bool shouldEncrypt = boolOr(answer, "shouldEncrypt", true);
    mXAttrsBackedUp = boolOr(answer, "enableBackupExtendedAttributes", false);
    {
        std::lock_guard<std::recursive_mutex> connection(mConnectionLock);
        // Hands the setting to the CloudFS in use; one built later receives it through
        // passPortalVersion.
        if (mBackupCloudFS) mBackupCloudFS->setWithAdditionalAttributes(mXAttrsBackedUp);
    }

    const MockFilesMode mockMode = mCloudSync ? mCloudSync->getMockFilesMode() : MockFilesOff;
    if (tracing()) DlogFunc(DLOG_DEBUG, "%s: mockFilesMode=%d\n", "createCloudFolder", static_cast<int>(mockMode));
    {
        std::lock_guard<std::recursive_mutex> connection(mConnectionLock);
        std::lock_guard<std::recursive_mutex> running(mRunningLock);
        // Asked again because both locks were free since the check above, and a run may have
        // started in between.
        if (!isRunning()) {
            // Encryption needs both the key and the portal's consent. With encrypted true and
            // shouldEncrypt false, the folder is told not to encrypt but still receives the key.
            mBackupFolder->init(folderId.int64Value(), compress, encrypted && shouldEncrypt,
                                encrypted ? keyRecord : nullptr, mockMode,
                                FolderChunking{false, averageBlockSizeKb, averageMapFileSizeKb}, compressionMethod, "");
            linkChanged();
            if (tracing())
                DlogFunc(DLOG_DEBUG, "Set folder finished successfully . encrypted %s\n",
                         encrypted ? "true" : "false");
        }
        // Only the status moves on. mStatusTextStatus still names the status the last text was
        // written for, which shows that the text is older.
        mBackupConfStatus = kConfConfiguring;
    }
}

// Stores the passphrase key and salt from the key record, so that later requests can do without
// the passphrase. It does nothing when encryption is off or a secret is stored already.
void SyncModule::setEncryptionConf() {
    const DataSet mode = mDB->get(mBackupSettingsPath + "/encryptionMode", nullptr, false, false);
    if (isNull(mode) || enumOrdinalThrows("EncryptionMode", mode.value("")) == 0) return;
    const DataSet settings = mDB->get(mBackupSettingsPath, nullptr, false, false);
    if (isNull(settings)) throw Exception("Failed to get backup configuration");
    if (!isNull(memberOf(settings, "sharedSecret"))) return;
    try {
        // Both values go into one transaction, because a secret without its salt would make
        // createFolder fail.
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        mDB->set(mBackupSettingsPath + "/sharedSecret",
                 DataSet(base64(mFolderKeyRecord.bytes + kPassphraseKeyAt, kKeyLen).c_str()), tx.get(), false, false);
        mDB->set(mBackupSettingsPath + "/passPhraseSalt",
                 DataSet(base64(mFolderKeyRecord.bytes + kSaltAt, kSaltLen).c_str()), tx.get(), false, false);
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
    } catch (const Exception& e) {
        // Goes up to rcvResponse, so the folder is not set up with keys that were not stored.
        throw Exception("Failed to set keys in DB", e);
    }
}

// Unlike setEncryptionConf, this also writes the encryption mode and replaces values already
// there. It serves the mode 1 attach, where the mode comes from the folder and not from the user's
// settings.
void SyncModule::storeAttachedKeys() {
    try {
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        mDB->set(mBackupSettingsPath + "/encryptionMode", DataSet(mEncryptionModeName.c_str()), tx.get(), false,
                 false);
        mDB->set(mBackupSettingsPath + "/sharedSecret",
                 DataSet(base64(mFolderKeyRecord.bytes + kPassphraseKeyAt, kKeyLen).c_str()), tx.get(), false, false);
        mDB->set(mBackupSettingsPath + "/passPhraseSalt",
                 DataSet(base64(mFolderKeyRecord.bytes + kSaltAt, kSaltLen).c_str()), tx.get(), false, false);
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
    } catch (const Exception& e) {
        // A failure is only logged, so the folder already attached at the portal is still set up
        // in this session.
        DlogFunc(DLOG_ERROR, "AttachDeviceManager Exception: %s\n", e.what());
    }
}

// ------------------------------------------------------- The answer channel

void SyncModule::rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) {
    try {
        receiveFolderAnswer(request, response, body);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Failed with error %s\n", e.what());
        std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
        // Whatever went wrong while handling the answer ends as an internal error, instead of
        // leaving the status at "attaching".
        mBackupConfStatus = kConfInternalError;
    }
}

// Sorts the folder answers: it discards outdated ones, then handles transport errors, then
// branches by the kind of request. Exceptions go up to rcvResponse.
void SyncModule::receiveFolderAnswer(const AAPIRequest* request, const AAPIResponse& response,
                                     const std::string& body) {
    // After a second attach numbered 8, the answer to number 7 is dropped here. It must not change
    // mFolderRequestEnded either, as request 8 is still open.
    if (request->mSeq != mPendingSeq) {
        if (tracing())
            DlogFunc(DLOG_DEBUG,
                     "rcvResponse: Ignore backup response from portal. Portal seq (%d) is different from the request "
                     "seq (%d)\n",
                     request->mSeq, mPendingSeq);
        return;
    }
    // Set before the parsing, so an unusable answer ends the request too. A follow-up request sent
    // from here clears it again in sendFolderRequest.
    mFolderRequestEnded = true;
    DataSet answer;
    bool parsed = false;
    try {
        answer = DataSet::fromXML(body);
        parsed = !isNull(answer);
    } catch (const Exception&) {
        // Not an error yet: a failed request may come with a body that is no XML, and the status
        // check below still has a text for that case.
        parsed = false;
    }
    if (response.mStatus != AAPI_RC_OK) {
        const std::string text = parsed ? "Failed to attach folder: " + textOr(answer, "msg", "unknown problem")
                                        : std::string("Failed to attach folder: Internal Error");
        DlogFunc(DLOG_ERROR, "Error Response: %s\n", text.c_str());
        setFolderStatus(text, kConfInternalError);
        return;
    }
    // From here on the status was good, so a body that cannot be read is a real failure.
    if (!parsed) throw Exception("Failed to parse the portal's answer");
    const DataSet rcValue = memberOf(answer, "rc");
    if (isNull(rcValue)) {
        const char* text = "Invalid Portal response code";
        setFolderStatusText(text);
        DlogFunc(DLOG_ERROR, "rcvResponse: %s\n", text);
        return;
    }
    const int rc = static_cast<int>(rcValue.intValue());
    if (mFolderOpKind == kOpCreate) {
        if (rc != 0) {
            setCreateFolderErrorMsg(rc);
            return;
        }
        if (tracing()) DlogFunc(DLOG_DEBUG, "Create folder completed successfully\n");
        // Must come before createCloudFolder, which sees from the stored secret that the folder is
        // encrypted.
        setEncryptionConf();
        createCloudFolder(answer);
        return;
    }
    if (mFolderOpKind == kOpEncryptedAttach) {
        if (rc != 0) {
            setAttachFolderErrorMsg(rc);
            return;
        }
        if (tracing()) DlogFunc(DLOG_DEBUG, "Attach encrypted folder completed successfully\n");
        // Keys are stored first. setEncryptionConf then finds the secret in place and changes
        // nothing; with mStoreKeys false it stores them itself if they are missing.
        if (mStoreKeys) storeAttachedKeys();
        setEncryptionConf();
        createCloudFolder(answer);
        return;
    }
    receivePlainAttach(answer, rc);
}

// Handles the three outcomes of a plain attach: code 4 starts the encrypted attach, code 1 may
// create a folder, and the rest either report an error or set the folder up.
void SyncModule::receivePlainAttach(DataSet answer, int rc) {
    if (rc == 4) {
        const DataSet wrapped = memberOf(answer, "encryptedFolderKey");
        const DataSet salt = memberOf(answer, "passPhraseSalt");
        // The wrapped key and the salt are both needed to get at the folder key, so the attach
        // stops if either is missing.
        if (isNull(wrapped) || isNull(salt)) {
            mCreateIfMissing = false;
            const char* text =
                isNull(wrapped) ? "Failed to fetch the encrypted Folder Key" : "Failed to fetch the passphrase salt";
            DlogFunc(DLOG_ERROR, "rcvResponse: %s\n", text);
            setLastFailure(text);
            setFolderStatus(text, kConfPermissionDenied);
            return;
        }
        const std::string saltBytes = StringUtils::base64Decode(salt.value(""));
        const DataSet folderMode = memberOf(answer, "encryptionMode");
        if (isNull(folderMode)) throw Exception("Failed to fetch the folder's encryption mode");
        // The portal sends the mode as a number, while the settings hold it as an enum name, which
        // is why the two are read differently.
        const int mode = static_cast<int>(folderMode.intValue());
        if (mode == 1) {
            // In mode 1 the user enters nothing, so the keys and the mode are written to the
            // settings once the portal accepts the attach.
            mStoreKeys = true;
            attachEncryptedFolder(wrapped.value(""), saltBytes, DataSet::NullDataSet, 1);
            return;
        }
        mStoreKeys = false;
        const DataSet configured = mDB->get(mBackupSettingsPath + "/encryptionMode", nullptr, false, false);
        const int configuredMode = isNull(configured) ? 0 : enumOrdinalThrows("EncryptionMode", configured.value(""));
        // The settings must name the folder's own mode. A folder in mode 2 with no mode configured
        // compares 2 with 0, and the user is asked to choose the passphrase option.
        if (configuredMode != mode) {
            DlogFunc(DLOG_ERROR, "rcvResponse: %s\n", kOwnPassphraseNeeded);
            setLastFailure(kOwnPassphraseNeeded);
            setFolderStatus(kOwnPassphraseNeeded, kConfPermissionDenied);
            return;
        }
        const std::string secret =
            revealed(mDB->get(mBackupSettingsPath + "/sharedSecret", nullptr, false, false));
        // An empty secret is passed as null, which makes attachEncryptedFolder derive the key from
        // the configured passphrase.
        attachEncryptedFolder(wrapped.value(""), saltBytes,
                              secret.empty() ? DataSet::NullDataSet : DataSet(secret.c_str()), mode);
        mCreateIfMissing = false;
        return;
    }
    if (rc == 1) {
        if (mCreateIfMissing) {
            // Cleared before createFolder, which can throw; a flag left standing would let a later
            // attach create a folder unasked.
            mCreateIfMissing = false;
            createFolder();
            return;
        }
        const DataSet policy = memberOf(answer, "backupPassphraseProtectionPolicy");
        {
            std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
            // An absent policy counts as 0, and max also turns a negative ordinal into 0.
            mPassphrasePolicy =
                isNull(policy) ? 0 : std::max(0, enumOrdinal("BackupPassphraseProtectionPolicy", policy.value("")));
        }
        const DataSet agent = mDB->get("/status/agent", nullptr, false, false);
        // A device with an ssoServer gets its folder created without a request from the user; the
        // others are told that none exists.
        if (!textOr(agent, "ssoServer", "").empty())
            createFolder();
        else
            setAttachFolderErrorMsg(1);
        mCreateIfMissing = false;
        return;
    }
    mCreateIfMissing = false;
    if (rc != 0) {
        setAttachFolderErrorMsg(rc);
        return;
    }
    if (tracing()) DlogFunc(DLOG_DEBUG, "Attach folder completed successfully\n");
    createCloudFolder(answer);
}

void SyncModule::abortResponse(const AAPIRequest* request) {
    // Only the abort of the latest request ends the wait; one of an older request leaves the open
    // one alone.
    if (request && request->mSeq == mPendingSeq) mFolderRequestEnded = true;
    mCreateIfMissing = false;
    setFolderStatusText("Folder command aborted : Internal Error");
    if (tracing()) DlogFunc(DLOG_DEBUG, "Request ABORTED %s\n", request ? request->toString().c_str() : "");
}

// ------------------------------------------------------------ Module chores

void SyncModule::clearCache() {
    // Held until the files are gone, so that no run can be registered under this lock while its
    // cache is being deleted.
    std::lock_guard<std::recursive_mutex> running(mRunningLock);
    if (isRunning()) {
        DlogFunc(DLOG_ERROR, "Can't clear cache when backup/restore is running\n");
        return;
    }
    std::lock_guard<std::recursive_mutex> maps(mShareMapLock);
    for (const auto& volume : mVolumeMap) {
        const std::string folder = CloudCacheWrapper::cacheFolderOf(mConfigFolder, volume.first, volume.second);
        // SQLite keeps recent writes in the -wal file and its index in -shm. They go with the
        // database, since a log left behind does not belong to the next database of that name.
        for (const char* suffix : {"", "-wal", "-shm"}) removeFile(folder + "/cloudCache.db" + suffix);
    }
}

void SyncModule::runCalcQuota() {
    // Ends a calculation that is under way before a new one is requested. The flag set below is
    // only a request; nothing is calculated in this call.
    mQuotaTask->termCalcQuota();
    if (tracing()) DlogFunc(DLOG_DEBUG, "Set idle handler to start calc quota\n");
    mQuotaRequested = true;
}

// Checks everything it can before the thread starts, so a refusal reaches the caller as an
// exception. After that the seeding goes on in threadSeeding.
void SyncModule::runSeeding(const std::string& targetPath, bool encrypt) {
    if (isSeedingRunning()) throw Exception("Cannot start seeding: A seeding task is already running");
    if (!mManagementModule || !mManagementModule->isServiceEnabled("Seeding"))
        throw Exception("Cannot start seeding: Seeding is not allowed in plan");
    if (tracing()) DlogFunc(DLOG_DEBUG, "Start Seeding\n");
    // Comes before checkPath, which works on the target given here.
    mSeedingTask->setData(targetPath, encrypt);
    // Refused at once, so the user sees why; the run checks again before it writes.
    mSeedingTask->checkPath();
    // Running from here on: a second command must not start another thread.
    mSeedingTask->setRunning(true);
    if (BeginThread(&SyncModule::threadSeeding, this, 1) == ThreadId{}) {
        // Taken back because no thread runs; otherwise every later command would be refused as
        // already running.
        mSeedingTask->setRunning(false);
        DlogFunc(DLOG_ERROR, "Seeding: Failed to create thread\n");
        throw Exception("Failed to create seeding thread");
    }
}

void SyncModule::stopSeeding() {
    if (tracing()) DlogFunc(DLOG_DEBUG, "Stop Seeding\n");
    mSeedingTask->StopTask();
}

DataSet SyncModule::getSeedingTargetVolumes() {
    return mFSHelper ? mFSHelper->getSeedingTargetVolumes() : DataSet::NullDataSet;
}

// Looks for the volume in the logical file system first and then among the seeding targets. An
// empty result means that the name is empty or unknown.
std::string SyncModule::seedingVolumePath(const std::string& volumeName) {
    if (volumeName.empty()) return "";
    std::string path = logicalFileSystemGetVolPath(volumeName);
    if (!path.empty()) return path;
    const DataSet targets = getSeedingTargetVolumes();
    // Without a helper the targets are null, and anything but a list cannot be walked.
    if (targets == DataSet::NullDataSet || !targets.isType(DataSet::LIST)) return "";
    for (DataSet::Iterator it = targets.begin(); !it.atEnd(); ++it)
        if (DataSet::memberOrNull(*it, "name").value("") == volumeName)
            return DataSet::memberOrNull(*it, "path").value("");
    return "";
}

void SyncModule::placeCacheTempFiles(CloudCacheWrapper& caches, const VolumeMap& volumes) {
    const std::string volume = mFSHelper ? mFSHelper->getMaxFreeSpaceVolume(volumes) : std::string();
    // When no volume is found, the caches keep the temporary directory they have.
    if (!volume.empty()) caches.setTempDirectory(volume);
}

bool SyncModule::shouldSupportExtendedAttributes(const std::string& share) {
    return mFSHelper && mFSHelper->shouldSupportExtendedAttributes(share);
}

// Without a helper this returns false and leaves share and volume untouched, so callers must check
// the result before they use them.
bool SyncModule::getShareAndVolume(const std::string& path, std::string& share, std::string& volume) {
    return mFSHelper && mFSHelper->getShareAndVol(path, share, volume);
}

bool SyncModule::isShareDefinedOnPath(const std::string& path, CloudTransaction* transaction) {
    return mFSHelper && mFSHelper->isShareDefinedOnPath(path, transaction);
}
