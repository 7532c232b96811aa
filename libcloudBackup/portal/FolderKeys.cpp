/*
 * Makes, wraps, unwraps and proves the keys of an encrypted folder with OpenSSL. A passphrase and
 * salt give the passphrase key; that key wraps the random folder key for storage, unwraps it
 * again, and keys the HMAC that forms the check code. Output pointers must have room for 32 bytes,
 * or 41 for the check code. OpenSSL failures throw, except that a failed unwrap returns false.
 */
#include "libcloudBackup/portal/FolderKeys.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

CipherCtx wrapContext(bool encrypt, const char* passphraseKey) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) throw Exception("Failed to allocate a cipher context");
    // OpenSSL refuses to initialise a wrap-mode cipher unless this flag was set first.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The null IV selects the standard initial value, which the unwrap checks; that is how a wrong
    // key is noticed.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, bytes(passphraseKey), nullptr, encrypt ? 1 : 0) !=
        1)
        throw Exception("Failed to set up the key wrap");
    return ctx;
}

}  // namespace

void FolderKeys::createFolderKey(char* out) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out), kKeyLen) != 1) throw Exception("Failed to create rand key");
}

std::string FolderKeys::createSalt() {
    unsigned char salt[kSaltLen];
    if (RAND_bytes(salt, kSaltLen) != 1) throw Exception("Failed to create rand key");
    return std::string(reinterpret_cast<char*>(salt), kSaltLen);
}

void FolderKeys::passphraseKey(const std::string& passphrase, const std::string& salt, char* out) {
    if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), bytes(salt.data()),
                               static_cast<int>(salt.size()), kIterations, kKeyLen,
                               reinterpret_cast<unsigned char*>(out)) != 1)
        throw Exception("Failed to derive the passphrase key");
}

std::string FolderKeys::wrapFolderKey(const char* passphraseKey, const char* folderKey) {
    CipherCtx ctx = wrapContext(true, passphraseKey);
    // Wrapping adds 8 bytes, 32 to 40; the other 16 are spare room for the cipher's output.
    unsigned char wrapped[kWrappedKeyLen + 16];
    int length = 0;
    int last = 0;
    if (EVP_CipherUpdate(ctx.get(), wrapped, &length, bytes(folderKey), kKeyLen) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), wrapped + length, &last) != 1 || length + last != kWrappedKeyLen)
        throw Exception("Failed to wrap the folder key");
    return std::string(reinterpret_cast<char*>(wrapped), kWrappedKeyLen);
}

bool FolderKeys::getFolderKey(const std::string& encryptedFolderKeyBase64, const char* passphraseKey, char* out) {
    memset(out, 0, kKeyLen);
    const std::string wrapped = StringUtils::base64Decode(encryptedFolderKeyBase64);
    unsigned char key[kWrappedKeyLen + 16];
    int length = 0;
    int last = 0;
    bool ok = false;
    // The update below reads exactly 40 bytes, so a text that decodes to another length must not
    // reach it.
    if (wrapped.size() == static_cast<size_t>(kWrappedKeyLen)) {
        CipherCtx ctx = wrapContext(false, passphraseKey);
        ok = EVP_CipherUpdate(ctx.get(), key, &length, bytes(wrapped.data()), kWrappedKeyLen) == 1 &&
             EVP_CipherFinal_ex(ctx.get(), key + length, &last) == 1 && length + last == kKeyLen;
    }
    if (ok) memcpy(out, key, kKeyLen);
    else DlogFunc(DLOG_ERROR, "Failed to create folder key\n");
    // Runs on success and failure alike, because a failed unwrap may leave key bytes on the stack.
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

void FolderKeys::calcCheckCode(const char* passphraseKey, const char* folderKey, char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), passphraseKey, kKeyLen, bytes(folderKey), kKeyLen, digest, &length) || length != 20)
        throw Exception("failed to alloc HMAC context");
    const std::string hex = StringUtils::hexEncode(reinterpret_cast<const char*>(digest), length);
    // The 20 digest bytes become 40 hex digits, and the added 1 copies the terminating zero: 41
    // bytes in all.
    memcpy(out, hex.c_str(), hex.size() + 1);
}
