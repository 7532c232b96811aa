/*
 * Finishes a folder attach in one or two rounds. A plain folder is done with the first answer. For
 * an encrypted one handleAnswer keeps the key fields, and attachEncryptedFolder derives the keys
 * and sends a second request with this same object as its tasker. mTriedEncrypted tells the rounds
 * apart and limits the object to one such try.
 */
#include "libcloudBackup/portal/AttachFolderTasker.h"

#include "common/StringUtils.h"
#include "db/Schema.h"
#include "libcloudBackup/portal/ConnectionCallBack.h"
#include "libcloudBackup/portal/ManagementModule.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {
const FolderTasker::Kind kAttach = {"Attach folder", "AttachFolderTasker", "AttachFolderResult", "attachFolderRC",
                                    "AttachFolderRC", 2};
const int kEncryptedFolder = 4;
const int kWrongCheckCode = 5;
}  // namespace

AttachFolderTasker::AttachFolderTasker(ManagementModule* module, DataSet passphrase)
    : FolderTasker(module, kAttach), mPassphrase(passphrase), mKeyFields(DataSet::OBJ) {}

AttachFolderTasker::~AttachFolderTasker() {
    OPENSSL_cleanse(mPassphraseKey.data(), mPassphraseKey.size());
    OPENSSL_cleanse(mFolderKey.data(), mFolderKey.size());
}

bool AttachFolderTasker::handleAnswer(DataSet answer) {
    int rc = 0;
    if (!answer.getOptionalIntVal("rc", rc)) {
        complete(newResult(kAttach.failure));
        return true;
    }
    // After the second round a refused check code is reported as 4, not 5, so the result takes the
    // branch below and carries the key fields kept from the first answer.
    if (rc == kWrongCheckCode && mTriedEncrypted) rc = kEncryptedFolder;
    DataSet result = newResult(rc);
    copyIfPresent(answer, result, "backupPassphraseProtectionPolicy");
    if (rc == kEncryptedFolder) {
        if (!mTriedEncrypted) {
            copyIfPresent(answer, mKeyFields, "encryptedFolderKey");
            int mode = 0;
            if (answer.getOptionalIntVal("encryptionMode", mode))
                mKeyFields.setAttribute("encryptionMode", DataSet(enumString("EncryptionMode", mode).c_str()));
            copyIfPresent(answer, mKeyFields, "passPhraseSalt");
            const std::string stored = mModule->storedSharedSecret();
            std::string key;
            std::string salt;
            answer.getOptionalStringVal("encryptedFolderKey", key);
            answer.getOptionalStringVal("passPhraseSalt", salt);
            // False leaves the task uncompleted, since the second answer is still to come. If no
            // request went out, control falls through and the caller gets rc 4 with the key fields
            // at once.
            if (!stored.empty() && attachEncryptedFolder(key, salt, stored)) return false;
        }
        for (const char* field : {"encryptedFolderKey", "encryptionMode", "passPhraseSalt"})
            copyIfPresent(mKeyFields, result, field);
    } else if (rc == 0) {
        copyIfPresent(answer, result, "folderID");
        ConnectionCallBack* callback = mModule->getConnectionCallBack();
        // Only the second round has keys: the salt is encoded again for the result, and the
        // passphrase key is saved only if the module's save flag is set. The callback gets the
        // folder key, or null for a plain folder.
        if (mTriedEncrypted) {
            const std::string salt = StringUtils::base64Encode(mSalt.data(), static_cast<unsigned>(mSalt.size()));
            result.setAttribute("passPhraseSalt", DataSet(salt.c_str()));
            if (mModule->getSaveFlag())
                mModule->saveFolderKeys(enumString("EncryptionMode", 2), base64(mPassphraseKey), salt);
            if (callback) callback->attached(answer, true, mFolderKey.data());
        } else if (callback) {
            callback->attached(answer, false, nullptr);
        }
    }
    complete(result);
    return true;
}

bool AttachFolderTasker::attachEncryptedFolder(const std::string& encryptedFolderKey,
                                               const std::string& passPhraseSalt,
                                               const std::string& storedSharedSecret) {
    // Set before anything can fail, so a failed try is not repeated.
    mTriedEncrypted = true;
    const std::string salt = StringUtils::base64Decode(passPhraseSalt);
    if (mPassphrase != DataSet::NullDataSet) {
        FolderKeys::passphraseKey(mPassphrase.value(""), salt, mPassphraseKey.data());
    } else {
        std::string stored = StringUtils::base64Decode(storedSharedSecret);
        // The stored secret is the passphrase key itself, not a passphrase, so it must have
        // exactly the key's length; the copy below would otherwise read past it or cut it short.
        if (stored.size() != mPassphraseKey.size()) return false;
        memcpy(mPassphraseKey.data(), stored.data(), mPassphraseKey.size());
        // The decoded copy is wiped here, as the destructor clears only the member keys.
        OPENSSL_cleanse(&stored[0], stored.size());
    }
    // A key that does not unwrap the folder's key would only send a check code the portal refuses.
    if (!FolderKeys::getFolderKey(encryptedFolderKey, mPassphraseKey.data(), mFolderKey.data())) return false;
    mSalt = salt;
    // A negative return means the request was not sent, so no second answer is awaited.
    return mModule->sendEncryptedAttachFolder(mFolderKey.data(), mPassphraseKey.data(), this, false, -1) >= 0;
}
