#pragma once
// Handles the portal's answer to "createBackupFolder": reports the new
// folder's id, hands the folder to the backup module and, when the command
// asked to save and the folder is encrypted, stores the passphrase key, salt
// and mode in the cloud-backup settings. Deletes itself once answered.
#include "libcloudBackup/portal/FolderTasker.h"

class CreateFolderTasker : public FolderTasker {
public:
    // The keys are read only when encrypted.
    CreateFolderTasker(ManagementModule* module, bool encrypted, std::string encryptionMode,
                       const char* passphraseKey, const char* folderKey, const std::string& salt);
    ~CreateFolderTasker() override;

private:
    bool handleAnswer(DataSet answer) override;
    void failed() override;

    bool mEncrypted;
    std::string mEncryptionMode;
    Key mPassphraseKey{};
    Key mFolderKey{};
    std::string mSalt;
};
