/*
 * Turns the portal's answer to a folder creation into the task's result and passes the new folder
 * on. The constructor copies the keys and salt of an encrypted folder, since the answer comes
 * later; handleAnswer() reports the outcome, tells the connection callback and may save the
 * passphrase key. The destructor wipes both keys.
 */
#include "libcloudBackup/portal/CreateFolderTasker.h"

#include "common/StringUtils.h"
#include "libcloudBackup/portal/ConnectionCallBack.h"
#include "libcloudBackup/portal/ManagementModule.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {
const FolderTasker::Kind kCreate = {"Create folder", "CreateFolderTasker", "CreateFolderResult", "createFolderRC",
                                    "CreateFolderRC", 1};
}  // namespace

CreateFolderTasker::CreateFolderTasker(ManagementModule* module, bool encrypted, std::string encryptionMode,
                                       const char* passphraseKey, const char* folderKey, const std::string& salt)
    : FolderTasker(module, kCreate), mEncrypted(encrypted), mEncryptionMode(std::move(encryptionMode)) {
    if (!mEncrypted) return;
    memcpy(mPassphraseKey.data(), passphraseKey, mPassphraseKey.size());
    memcpy(mFolderKey.data(), folderKey, mFolderKey.size());
    mSalt = salt;
}

CreateFolderTasker::~CreateFolderTasker() {
    OPENSSL_cleanse(mPassphraseKey.data(), mPassphraseKey.size());
    OPENSSL_cleanse(mFolderKey.data(), mFolderKey.size());
}

bool CreateFolderTasker::handleAnswer(DataSet answer) {
    // Stays 1, the failure ordinal of kCreate, when the answer carries no rc, so such an answer
    // counts as a refusal.
    int rc = 1;
    answer.getOptionalIntVal("rc", rc);
    DataSet result = newResult(rc);
    if (rc == 0) {
        copyIfPresent(answer, result, "folderID");
        const std::string salt = StringUtils::base64Encode(mSalt.data(), static_cast<unsigned>(mSalt.size()));
        if (mEncrypted) result.setAttribute("passPhraseSalt", DataSet(salt.c_str()));
        if (ConnectionCallBack* callback = mModule->getConnectionCallBack())
            callback->attached(answer, mEncrypted, mEncrypted ? mFolderKey.data() : nullptr);
        if (mModule->getSaveFlag() && mEncrypted) mModule->saveFolderKeys(mEncryptionMode, base64(mPassphraseKey), salt);
    }
    complete(result);
    // A refusal inside a status 200 answer is not seen by the base class, so the callback must be
    // told from here.
    if (rc != 0) failed();
    return true;
}

void CreateFolderTasker::failed() {
    if (ConnectionCallBack* callback = mModule->getConnectionCallBack()) callback->folderNotCreated();
}
