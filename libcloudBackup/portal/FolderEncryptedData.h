#pragma once
// The keys of one encrypted sync folder, as the sync engine keeps them and
// hands them to the management module's multi-folder attach: the folder key
// and the passphrase key that wraps it, 32 bytes each. Cleared when it goes.
#include "libcloudBackup/portal/FolderKeys.h"

#include <openssl/crypto.h>

#include <array>

struct FolderEncryptedData {
    std::array<char, FolderKeys::kKeyLen> folderKey{};
    std::array<char, FolderKeys::kKeyLen> passphraseKey{};

    ~FolderEncryptedData() {
        OPENSSL_cleanse(folderKey.data(), folderKey.size());
        OPENSSL_cleanse(passphraseKey.data(), passphraseKey.size());
    }
};
