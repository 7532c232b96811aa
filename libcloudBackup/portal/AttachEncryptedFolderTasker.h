#pragma once
// Handles the portal's answer to "attachEncryptedFolder", sent with the
// check code of keys the user's passphrase gave. Deletes itself once
// answered.
#include "libcloudBackup/portal/FolderTasker.h"

class AttachEncryptedFolderTasker : public FolderTasker {
public:
    AttachEncryptedFolderTasker(ManagementModule* module, const char* passphraseKey, const char* folderKey,
                                const std::string& salt);
    ~AttachEncryptedFolderTasker() override;

private:
    bool handleAnswer(DataSet answer) override;

    Key mPassphraseKey{};
    Key mFolderKey{};
    std::string mSalt;
};
