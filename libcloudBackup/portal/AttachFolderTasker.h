#pragma once
// Handles the portal's answer to "attachFolder". When the folder turns out
// to be encrypted (answer 4) and the cloud-backup settings hold a passphrase
// key, it retries once with the check code of the unwrapped folder key; a
// key that does not unwrap the folder's key sends nothing and reports 4, so
// the user is asked for the passphrase. Deletes itself once answered.
#include "libcloudBackup/portal/FolderTasker.h"

class AttachFolderTasker : public FolderTasker {
public:
    // passphrase: the command's "sharedSecret", or the null data set.
    AttachFolderTasker(ManagementModule* module, DataSet passphrase);
    ~AttachFolderTasker() override;

private:
    bool handleAnswer(DataSet answer) override;
    // True when the retry went out.
    bool attachEncryptedFolder(const std::string& encryptedFolderKey, const std::string& passPhraseSalt,
                               const std::string& storedSharedSecret);

    DataSet mPassphrase;
    bool mTriedEncrypted = false;
    // The folder's key fields of the first answer 4, for a result of 4.
    DataSet mKeyFields;
    Key mPassphraseKey{};
    Key mFolderKey{};
    std::string mSalt;
};
