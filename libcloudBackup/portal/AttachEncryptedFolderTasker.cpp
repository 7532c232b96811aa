/*
 * Builds the result of an encrypted attach from the portal's answer. The keys and salt are copied
 * in at construction, stay here while the answer is awaited, and on success the folder key goes to
 * the connection callback before the result is completed.
 */
#include "libcloudBackup/portal/AttachEncryptedFolderTasker.h"

#include "common/StringUtils.h"
#include "libcloudBackup/portal/ConnectionCallBack.h"
#include "libcloudBackup/portal/ManagementModule.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {
const FolderTasker::Kind kAttachEncrypted = {"Attach encrypted folder", "AttachEncryptedFolderTasker",
                                             "AttachFolderResult", "attachFolderRC", "AttachFolderRC", 2};
}  // namespace

AttachEncryptedFolderTasker::AttachEncryptedFolderTasker(ManagementModule* module, const char* passphraseKey,
                                                         const char* folderKey, const std::string& salt)
    : FolderTasker(module, kAttachEncrypted), mSalt(salt) {
    // Both pointers must give as many raw bytes as a Key holds; no terminator is looked for.
    memcpy(mPassphraseKey.data(), passphraseKey, mPassphraseKey.size());
    memcpy(mFolderKey.data(), folderKey, mFolderKey.size());
}

AttachEncryptedFolderTasker::~AttachEncryptedFolderTasker() {
    OPENSSL_cleanse(mPassphraseKey.data(), mPassphraseKey.size());
    OPENSSL_cleanse(mFolderKey.data(), mFolderKey.size());
}

bool AttachEncryptedFolderTasker::handleAnswer(DataSet answer) {
    // An answer without rc keeps this 2 and so never counts as attached.
    int rc = 2;
    answer.getOptionalIntVal("rc", rc);
    DataSet result = newResult(rc);
    if (rc == 0) {
        copyIfPresent(answer, result, "folderID");
        result.setAttribute(
            "passPhraseSalt",
            DataSet(StringUtils::base64Encode(mSalt.data(), static_cast<unsigned>(mSalt.size())).c_str()));
        // The pointer leads into this object's own key, which the destructor wipes.
        if (ConnectionCallBack* callback = mModule->getConnectionCallBack())
            callback->attached(answer, true, mFolderKey.data());
    }
    complete(result);
    return true;
}
