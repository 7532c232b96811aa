#pragma once
// The keys of an encrypted cloud folder, in the forms the portal and the
// device's other installations share: a random 32-byte folder key, a 32-byte
// passphrase key derived from the passphrase and a 4-byte salt
// (PBKDF2-HMAC-SHA1, 2 iterations), the folder key wrapped under the
// passphrase key (AES-256 key wrap, RFC 3394), and the check code that
// proves knowledge of both (HMAC-SHA1 of the folder key under the
// passphrase key, in lower-case hex). Stateless; any thread.
#include <string>

class FolderKeys {
public:
    static constexpr int kKeyLen = 32;
    static constexpr int kWrappedKeyLen = 40;
    static constexpr int kSaltLen = 4;
    static constexpr int kCheckCodeLen = 40;
    static constexpr int kIterations = 2;

    // 32 random bytes; throws "Failed to create rand key".
    static void createFolderKey(char* out);
    // 4 random bytes.
    static std::string createSalt();
    static void passphraseKey(const std::string& passphrase, const std::string& salt, char* out);
    // The 40-byte wrapping of the folder key.
    static std::string wrapFolderKey(const char* passphraseKey, const char* folderKey);
    // Unwraps the base64 text into 32 bytes at out; false (out cleared) when
    // the text or the key is wrong.
    static bool getFolderKey(const std::string& encryptedFolderKeyBase64, const char* passphraseKey, char* out);
    // 40 hex digits and a terminating zero into out (41 bytes).
    static void calcCheckCode(const char* passphraseKey, const char* folderKey, char* out);
};
