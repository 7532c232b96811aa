// The folder commands of ManagementModule and the folder requests to the
// portal: attaching this device to its cloud backup folder, creating one
// (optionally encrypted), and checking a passphrase against the policy.
#include "libcloudBackup/portal/ManagementModule.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "common/PasswordValidity.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libaapi/AAPIRequest.h"
#include "libcloudBackup/portal/AttachEncryptedFolderTasker.h"
#include "libcloudBackup/portal/AttachFolderTasker.h"
#include "libcloudBackup/portal/ConnectionCallBack.h"
#include "libcloudBackup/portal/CreateFolderTasker.h"
#include "libcloudBackup/portal/FolderEncryptedData.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/RemoteAccessPolicy.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

namespace {

using Key = FolderTasker::Key;

// Cleared when it goes, whatever way the command ends.
struct KeyPair {
    Key passphrase{};
    Key folder{};
    ~KeyPair() {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object that is
        // about to die.
        OPENSSL_cleanse(passphrase.data(), passphrase.size());
        OPENSSL_cleanse(folder.data(), folder.size());
    }
};

// A null pointer, a null object and an absent attribute come back alike as NullDataSet, so the
// callers have one case to test for.
DataSet param(DataSet* params, const char* name) {
    return params && *params != DataSet::NullDataSet ? params->getAttributeNoThrow(name) : DataSet::NullDataSet;
}

// A required text parameter; throws "Failed to get <name>".
std::string required(DataSet* params, const char* name, const char* shownName) {
    // Absence is what throws here; a parameter that is present but empty passes. For example,
    // createFolder without "encryptionMode" fails with "Failed to get encryption mode", the shown
    // name and not the attribute name.
    const DataSet value = param(params, name);
    if (value == DataSet::NullDataSet) throw Exception(std::string("Failed to get ") + shownName);
    return value.value("");
}

// The value goes through c_str(), so it ends at the first zero byte. Binary data such as a salt or
// a wrapped key must be base64 text before it comes here, as sendCreateFolder does it.
DataSet text(const std::string& value) { return DataSet(value.c_str()); }

// The cast fixes which DataSet constructor is chosen, whatever integer type the clock call
// returns.
DataSet gmtTime() { return DataSet(static_cast<long long>(rs_calendar_time())); }

DataSet idList(const std::vector<long long>& ids) {
    DataSet list(DataSet::LIST);
    for (long long id : ids) list.add(DataSet(id), -1, true);
    return list;
}

// A text member of an object that may be null; "" when absent.
std::string field(DataSet object, const char* name) {
    // The object is taken by value because param() wants a pointer to a non-const DataSet, while
    // the callers hold const ones.
    const DataSet value = param(&object, name);
    return value == DataSet::NullDataSet ? "" : value.value("");
}

}  // namespace

// Tells whether executeFolderCommand handles the method, and must be asked first, because that
// function takes a name it does not recognise for isPassphraseValid. A new command needs an entry
// here and a branch there.
bool ManagementModule::isFolderCommand(const std::string& method) {
    static const char* const kCommands[] = {"attachFolder",  "attachFolderAndSave", "attachEncryptedFolder",
                                            "createFolder",  "createFolderAndSave", "isPassphraseValid"};
    // Comparing a std::string with a const char* compares the text, not the pointers, and case
    // counts: "createFolder" is found, "CreateFolder" is not.
    return std::find(std::begin(kCommands), std::end(kCommands), method) != std::end(kCommands);
}

// Runs one folder command and returns its answer: a task path for attaching and creating, or a
// ValidPassphraseResult object for the passphrase check. Failures leave as exceptions whose text
// names the reason.
DataSet ManagementModule::executeFolderCommand(const std::string& method, DataSet* params) {
    if (mPrevState != eServicesConnected) throw Exception("The device is not connected to the Portal.");
    if (method == "attachFolder" || method == "attachFolderAndSave") {
        // The flag is written for both variants, so a plain attachFolder clears what an earlier
        // attachFolderAndSave or createFolderAndSave left behind. It is set before the request
        // goes out, since the answer may come at once.
        mSaveFlag = method == "attachFolderAndSave" ? 1 : 0;
        return attachFolder(params);
    }
    if (method == "attachEncryptedFolder") return attachEncryptedFolder(params);
    if (method == "createFolder" || method == "createFolderAndSave") {
        mSaveFlag = method == "createFolderAndSave" ? 1 : 0;
        return createFolder(params);
    }
    // What is left is isPassphraseValid. The bool is there for createFolder, which shares the
    // check; here the verdict travels in the returned object.
    bool valid = false;
    return isPassphraseValid(required(params, "sharedSecret", "sharedSecret"), valid);
}

namespace {

// Task 17 becomes "/proc/bgtasks/17"; id 0 stands for no task and gives a null answer.
DataSet taskPath(int id) { return id ? DataSet(("/proc/bgtasks/" + StringUtils::i2s(id)).c_str()) : DataSet::NullDataSet; }

}  // namespace

DataSet ManagementModule::attachFolder(DataSet* params) {
    // The secret is optional here and is not part of the request, which goes out with empty
    // parameters. It is handed to the tasker for the time when the answer arrives.
    DataSet passphrase = param(params, "sharedSecret");
    auto tasker = std::make_unique<AttachFolderTasker>(this, passphrase);
    // A negative result means that there was no connector or that no request came out of it. The
    // unique_ptr still owns the tasker then and frees it as the exception leaves; ownership is
    // given up only after a successful send.
    if (sendAttachFolder(tasker.get(), false, -1) < 0) throw Exception("The device is not connected to the Portal.");
    // The tasker deletes itself once the portal answered.
    return taskPath(tasker.release()->getTaskId());
}

// Attaches to an encrypted folder in three steps: the passphrase and salt give the passphrase key,
// that key unwraps the folder key, and a check code made from both goes to the portal. Neither key
// is itself put in the request.
DataSet ManagementModule::attachEncryptedFolder(DataSet* params) {
    const std::string wrapped = required(params, "encryptedFolderKey", "encryptedFolderKey");
    // The salt arrives as base64 but the key derivation works on the raw bytes. This is the
    // reverse of sendCreateFolder, which encodes the raw salt before sending it.
    const std::string salt = StringUtils::base64Decode(required(params, "passPhraseSalt", "passPhraseSalt"));
    const std::string passphrase = param(params, "sharedSecret").value("");
    // Declared ahead of the steps that can throw, so both keys are wiped on the error paths too.
    KeyPair keys;
    FolderKeys::passphraseKey(passphrase, salt, keys.passphrase.data());
    // A wrong passphrase must not go on to a check code made of nothing.
    if (!FolderKeys::getFolderKey(wrapped, keys.passphrase.data(), keys.folder.data()))
        throw Exception("Failed to create folder key");
    auto tasker =
        std::make_unique<AttachEncryptedFolderTasker>(this, keys.passphrase.data(), keys.folder.data(), salt);
    // The folder key comes first in this call and the passphrase key second, the other way round
    // from the tasker's constructor above. Both are plain char pointers, so the compiler will not
    // notice a swap.
    if (sendEncryptedAttachFolder(keys.folder.data(), keys.passphrase.data(), tasker.get(), false, -1) < 0)
        throw Exception("The device is not connected to the Portal.");
    return taskPath(tasker.release()->getTaskId());
}

// Checks everything that can refuse the folder before it makes keys or sends a request. The new
// keys then go both to the request, in wrapped form, and to the tasker that waits for the answer.
DataSet ManagementModule::createFolder(DataSet* params) {
    const std::string modeText = required(params, "encryptionMode", "encryption mode");
    // The ordinal steers the branches below, while the original text is kept for the tasker.
    // Ordinal 0 is the mode without encryption.
    const int mode = enumOrdinalThrows("EncryptionMode", modeText);
    // The callback is optional. A non-empty text from it is the reason for refusing and reaches
    // the caller unchanged as the exception's message.
    if (mConnectionCallBack) {
        const std::string refusal = mConnectionCallBack->whyNoNewBackupFolder();
        if (!refusal.empty()) throw Exception(refusal);
    }
    KeyPair keys;
    std::string salt;
    if (mode != 0) {
        std::string passphrase;
        // In mode 2 the caller must supply the passphrase, and it has to meet the policy before a
        // key is derived from it.
        if (mode == 2) {
            passphrase = required(params, "sharedSecret", "sharedSecret");
            bool valid = false;
            DataSet check = isPassphraseValid(passphrase, valid);
            // A weak passphrase is not an exception: the caller gets the ValidPassphraseResult in
            // place of a task path and can read from it what was wrong. Nothing has been announced
            // or sent at this point.
            if (!valid) return check;
        }
        // The folder key is created on its own and does not depend on the passphrase. The
        // passphrase key serves to wrap it, and the salt must be kept with the folder, as
        // attachEncryptedFolder needs the same salt to derive that key again.
        salt = FolderKeys::createSalt();
        FolderKeys::passphraseKey(passphrase, salt, keys.passphrase.data());
        FolderKeys::createFolderKey(keys.folder.data());
    }
    auto tasker = std::make_unique<CreateFolderTasker>(this, mode != 0, modeText, keys.passphrase.data(),
                                                       keys.folder.data(), salt);
    // Told before the request goes: its answer may come at once.
    if (mConnectionCallBack) mConnectionCallBack->creatingFolder();
    // A request that could not be sent gets no answer, so the callback is told here to take back
    // the creatingFolder() notice given just before.
    if (sendCreateFolder(mode, keys.passphrase.data(), keys.folder.data(), salt, tasker.get()) < 0) {
        if (mConnectionCallBack) mConnectionCallBack->folderNotCreated();
        throw Exception("The device is not connected to the Portal.");
    }
    return taskPath(tasker.release()->getTaskId());
}

// Checks a passphrase against the password policy and reports the verdict twice: in "valid" for
// createFolder, and as "isValid" in the returned object for the isPassphraseValid command.
DataSet ManagementModule::isPassphraseValid(std::string passphrase, bool& valid) {
    DataSet result(DataSet::OBJ, "ValidPassphraseResult");
    valid = false;
    std::string user;
    const DataSet services = read(kServicesPath);
    if (services == DataSet::NullDataSet) {
        DlogFunc(DLOG_ERROR, "Failed to validate passphrase: failed to get management settings\n");
        result.setAttribute("isValid", DataSet("false"));
        result.setAttribute("validPassphraseRC", text(enumString("ValidPassphraseRC", 0)));
    } else if (!services.getOptionalStringVal("user", user)) {
        DlogFunc(DLOG_ERROR, "Failed to validate passphrase: failed to get user name\n");
        result.setAttribute("isValid", DataSet("false"));
        result.setAttribute("validPassphraseRC", text(enumString("ValidPassphraseRC", 0)));
    }
    ePasswordInvalidRC rc = ePasswordTooShort;
    // The user name goes along with the passphrase, so the policy can take it into account. rc is
    // read only when the check refuses.
    if (PasswordValidity::isPasswordValid(passphrase, user, rc)) {
        valid = true;
        result.setAttribute("isValid", DataSet("true"));
    } else {
        result.setAttribute("isValid", DataSet("false"));
        DlogFunc(DLOG_ERROR, "Failed to validate passphrase: %s\n", PasswordValidity::getErrorMessage(rc).c_str());
        // Entry 0 of ValidPassphraseRC is taken by the settings errors above, so the policy's own
        // codes are moved up by one: a reason with value 2 is reported as entry 3. A change to
        // either enum must keep this offset.
        result.setAttribute("validPassphraseRC", text(enumString("ValidPassphraseRC", static_cast<int>(rc) + 1)));
    }
    return result;
}

// ------------------------------------------------------------ The requests

int ManagementModule::sendDeviceCommand(KOLPConnector* connector, const std::string& command, DataSet params,
                                        AAPIBufferedResponseChannel* channel) {
    // Lets the callers pass mConnector.get() without testing it first; they see -1 and report that
    // the device is not connected.
    if (!connector) return -1;
    // The name is appended without a separator, so kServicesPath has to end in a slash.
    const std::string deviceName = read(std::string(kServicesPath) + "deviceName").value("");
    const DataSet request = NASSession::generateCmdDS(command, params, 1);
    // The command is wrapped in XML and posted to the device's own address on the portal, for
    // example "/devices/nas1" for a device named nas1. The answer goes to the channel, not to this
    // caller.
    AAPIRequest* sent =
        connector->sendKolpRequest(AAPI_POST, "/devices/" + deviceName, DataSet::toXML(request), channel);
    // The sequence number identifies the sent request; -1 tells the callers that nothing went out.
    return sent ? sent->mSeq : -1;
}

// Here, as in the other requests that take one folder id, -1 means that no folder is named. With
// cloudsync false and id 42 the request carries folderID and gmtTime; with false and -1 it carries
// no parameters at all.
int ManagementModule::sendAttachFolder(AAPIBufferedResponseChannel* channel, bool cloudsync, long long folderId) {
    DataSet params(DataSet::OBJ);
    if (cloudsync) {
        params.setAttribute("cloudsync", DataSet(true));
        params.setAttribute("gmtTime", gmtTime());
    }
    if (folderId != -1) {
        params.setAttribute("folderID", DataSet(folderId));
        // When cloudsync is set as well, this writes the same attribute again with a fresh reading
        // of the clock.
        params.setAttribute("gmtTime", gmtTime());
    }
    return sendDeviceCommand(mConnector.get(), "attachFolder", params, channel);
}

// Takes the folder key before the passphrase key, unlike sendCreateFolder and calcCheckCode, which
// take the passphrase key first. Check the order at each call, since the types are the same.
int ManagementModule::sendEncryptedAttachFolder(const char* folderKey, const char* passphraseKey,
                                                AAPIBufferedResponseChannel* channel, bool cloudsync,
                                                long long folderId) {
    // One byte more than the code itself, for the terminator that a C string needs when DataSet is
    // built from it.
    char code[FolderKeys::kCheckCodeLen + 1];
    FolderKeys::calcCheckCode(passphraseKey, folderKey, code);
    DataSet params(DataSet::OBJ);
    params.setAttribute("checkCode", DataSet(code));
    if (cloudsync) params.setAttribute("cloudsync", DataSet(true));
    if (folderId != -1) params.setAttribute("folderID", DataSet(folderId));
    return sendDeviceCommand(mConnector.get(), "attachEncryptedFolder", params, channel);
}

// Sends the material from which the folder can be opened later: the wrapped folder key, the salt
// and the check code. The folder key in the clear and the passphrase key stay on the device.
int ManagementModule::sendCreateFolder(int encryptionMode, const char* passphraseKey, const char* folderKey,
                                       const std::string& salt, AAPIBufferedResponseChannel* channel) {
    DataSet params(DataSet::OBJ);
    params.setAttribute("encryptionMode", text(enumString("EncryptionMode", encryptionMode)));
    if (encryptionMode != 0) {
        char code[FolderKeys::kCheckCodeLen + 1];
        FolderKeys::calcCheckCode(passphraseKey, folderKey, code);
        const std::string wrapped = FolderKeys::wrapFolderKey(passphraseKey, folderKey);
        params.setAttribute("checkCode", DataSet(code));
        // The wrapped key and the salt are binary, so they are encoded with their explicit size;
        // zero bytes inside them do not cut them short.
        params.setAttribute("encryptedFolderKey",
                            text(StringUtils::base64Encode(wrapped.data(), static_cast<unsigned>(wrapped.size()))));
        params.setAttribute("passPhraseSalt",
                            text(StringUtils::base64Encode(salt.data(), static_cast<unsigned>(salt.size()))));
    } else {
        // An unencrypted folder sends the same three members as empty strings, so the request
        // keeps one shape in both cases. The loop variable hides the field() helper inside this
        // loop.
        for (const char* field : {"checkCode", "encryptedFolderKey", "passPhraseSalt"})
            params.setAttribute(field, DataSet(""));
    }
    return sendDeviceCommand(mConnector.get(), "createBackupFolder", params, channel);
}

int ManagementModule::sendAttachMultiFolders(AAPIBufferedResponseChannel* channel, std::vector<long long> folderIds) {
    DataSet params(DataSet::OBJ);
    // With no folders, both the list and the time are left out of the request instead of being
    // sent empty.
    if (!folderIds.empty()) {
        params.setAttribute("foldersList", idList(folderIds));
        params.setAttribute("gmtTime", gmtTime());
    }
    return sendDeviceCommand(mConnector.get(), "attachMultiFolders", params, channel);
}

int ManagementModule::sendEncryptedAttachMultiFolders(std::map<long long, FolderEncryptedData*>& folders,
                                                      AAPIBufferedResponseChannel* channel,
                                                      bool supportExtendedAttributes) {
    DataSet list(DataSet::LIST);
    // The map gives one entry for each folder id, in ascending order. The key objects are only
    // read here and remain the caller's.
    for (const auto& [id, keys] : folders) {
        // One missing key set stops the whole request, since nothing is sent until the list is
        // complete.
        if (!keys) throw Exception("No keys for folder " + std::to_string(id));
        char code[FolderKeys::kCheckCodeLen + 1];
        FolderKeys::calcCheckCode(keys->passphraseKey.data(), keys->folderKey.data(), code);
        DataSet folder(DataSet::OBJ);
        folder.setAttribute("checkCode", DataSet(code));
        folder.setAttribute("folderID", DataSet(id));
        list.add(folder, -1, true);
    }
    DataSet params(DataSet::OBJ);
    params.setAttribute("folders", list);
    params.setAttribute("supportExtendedAttributes", DataSet(supportExtendedAttributes));
    return sendDeviceCommand(mConnector.get(), "attachEncryptedMultiFolders", params, channel);
}

void ManagementModule::sendAddNewSessionRequest(KOLPConnector* connector, std::string sessionId,
                                                AAPIBufferedResponseChannel* channel, bool cloudsync,
                                                long long folderId) {
    // This check cannot be left to sendDeviceCommand, because the connector is asked for its
    // server name before that call.
    if (!connector) return;
    DataSet params(DataSet::OBJ);
    params.setAttribute("serverName", text(connector->getServerName()));
    params.setAttribute("backupSessionID", text(sessionId));
    if (cloudsync) params.setAttribute("cloudsync", DataSet(true));
    if (folderId != -1) params.setAttribute("folderID", DataSet(folderId));
    params.setAttribute("supportComparingFilesAtEndOfBackup", DataSet(true));
    // The sequence number is dropped, so a failed send is not reported to the caller.
    sendDeviceCommand(connector, "addNewSession", params, channel);
}

void ManagementModule::sendAddNewSessionMultiFoldersRequest(KOLPConnector* connector, std::string sessionId,
                                                            AAPIBufferedResponseChannel* channel,
                                                            std::vector<long long> folderIds,
                                                            std::string deviceSyncUUID) {
    // As in sendAddNewSessionRequest, the connector is used below before sendDeviceCommand could
    // test it.
    if (!connector) return;
    DataSet params(DataSet::OBJ);
    params.setAttribute("serverName", text(connector->getServerName()));
    params.setAttribute("backupSessionID", text(sessionId));
    params.setAttribute("deviceSyncUUID", text(deviceSyncUUID));
    for (const char* flag : {"shouldPortalWinInConflict", "shouldPortalAlwaysWin", "shouldPortalWinInFolderConflict",
                             "supportMultipleUploads"})
        params.setAttribute(flag, DataSet(true));
    // The list is sent even when it is empty, unlike in sendAttachMultiFolders.
    params.setAttribute("folders", idList(folderIds));
    sendDeviceCommand(connector, "addNewSessionMultiFolders", params, channel);
}

std::string ManagementModule::generateGeneralizedDeviceName() {
    const DataSet services = read(kServicesPath);
    const std::string serverName = field(services, "serverName");
    const std::string deviceName = field(services, "deviceName");
    // Both parts are needed for the combined name. If either is absent or empty, the configured
    // hostname is used, and that may itself be "".
    if (serverName.empty() || deviceName.empty()) return field(read("/config/device"), "hostname");
    return (RemoteAccessPolicy::isAllowed(*mDB) ? "" : "public.") + deviceName + "." + serverName;
}

void ManagementModule::aapiCommand(eAAPIMethod method, DataSet* request) {
    // Without a connector or a request object the command is dropped silently. An absent url or
    // body does not stop it and is sent as "".
    if (!mConnector || !request || *request == DataSet::NullDataSet) return;
    mConnector->sendKolpRequest(method, param(request, "url").value(""), param(request, "body").value(""), this);
}

void ManagementModule::aapiCommand(eAAPIMethod method, const std::string& url, DataSet& body) {
    // Here the body is an object and is turned into XML; the variant above passes on a body that
    // is already text. In both, this module itself receives the answer.
    if (mConnector) mConnector->sendKolpRequest(method, url, DataSet::toXML(body), this);
}

// ------------------------------------------------ The cloud-backup settings

std::string ManagementModule::storedSharedSecret() {
    const DataSet secret = read(mLocalBackupPath + "/sharedSecret");
    return secret == DataSet::NullDataSet ? "" : Password(secret.value("")).getClear();
}

void ManagementModule::saveFolderKeys(const std::string& encryptionMode, const std::string& sharedSecret,
                                      const std::string& passPhraseSalt) {
    try {
        // The three values belong together, since a secret is of no use with another folder's salt
        // or mode. One transaction keeps them from being stored in part.
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        mDB->set(mLocalBackupPath + "/sharedSecret", DataSet(sharedSecret.c_str()), tx.get(), false, false);
        mDB->set(mLocalBackupPath + "/passPhraseSalt", DataSet(passPhraseSalt.c_str()), tx.get(), false, false);
        mDB->set(mLocalBackupPath + "/encryptionMode", DataSet(encryptionMode.c_str()), tx.get(), false, false);
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
    } catch (const Exception& e) {
        // The failure ends here: the caller gets no sign that the keys were not saved, apart from
        // this log line.
        DlogFunc(DLOG_ERROR, "AttachDeviceManager Exception: %s\n", e.what());
    }
}
