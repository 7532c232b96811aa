#include "libcloudBackup/portal/FolderKeys.h"

#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <string>

namespace {

std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// RFC 3394, 4.6: 256 bits of key data with a 256-bit KEK.
TEST(FolderKeysTest, WrapsAsRfc3394AndUnwrapsBack) {
    const std::string kek = fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const std::string key = fromHex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    const std::string wrapped = FolderKeys::wrapFolderKey(kek.data(), key.data());
    EXPECT_EQ(upper(StringUtils::hexEncode(wrapped.data(), static_cast<unsigned>(wrapped.size()))),
              "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");

    const std::string base64 = StringUtils::base64Encode(wrapped.data(), static_cast<unsigned>(wrapped.size()));
    char out[FolderKeys::kKeyLen];
    ASSERT_TRUE(FolderKeys::getFolderKey(base64, kek.data(), out));
    EXPECT_EQ(std::string(out, sizeof out), key);

    std::string otherKek = kek;
    otherKek[0] ^= 1;
    EXPECT_FALSE(FolderKeys::getFolderKey(base64, otherKek.data(), out));
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '\0')) << "no half-made key is left";
    EXPECT_FALSE(FolderKeys::getFolderKey("not base64 of 40 bytes", kek.data(), out));
}

TEST(FolderKeysTest, PassphraseKeyIsPbkdf2Sha1WithTwoIterations) {
    const std::string salt("\x01\x02\x03\x04", 4);
    char key[FolderKeys::kKeyLen];
    FolderKeys::passphraseKey("Secret#Pass1", salt, key);
    unsigned char expected[FolderKeys::kKeyLen];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(
                  "Secret#Pass1", 12, reinterpret_cast<const unsigned char*>(salt.data()), 4, 2, EVP_sha1(),
                  sizeof expected, expected),
              1);
    EXPECT_EQ(std::string(key, sizeof key), std::string(reinterpret_cast<char*>(expected), sizeof expected));
    char empty[FolderKeys::kKeyLen];
    FolderKeys::passphraseKey("", salt, empty);
    EXPECT_NE(std::string(empty, sizeof empty), std::string(key, sizeof key));
}

TEST(FolderKeysTest, CheckCodeIsLowerCaseHexOfTheHmac) {
    char passphraseKey[FolderKeys::kKeyLen];
    char folderKey[FolderKeys::kKeyLen];
    for (int round = 0; round < 20; ++round) {
        FolderKeys::createFolderKey(passphraseKey);
        FolderKeys::createFolderKey(folderKey);
        char code[FolderKeys::kCheckCodeLen + 1];
        FolderKeys::calcCheckCode(passphraseKey, folderKey, code);
        const std::string text(code);
        ASSERT_EQ(text.size(), 40u);
        for (char c : text) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << text;
        unsigned char digest[20];
        unsigned int length = 0;
        HMAC(EVP_sha1(), passphraseKey, 32, reinterpret_cast<unsigned char*>(folderKey), 32, digest, &length);
        EXPECT_EQ(text, StringUtils::hexEncode(reinterpret_cast<char*>(digest), length));
    }
    EXPECT_EQ(FolderKeys::createSalt().size(), 4u);
}

}  // namespace
