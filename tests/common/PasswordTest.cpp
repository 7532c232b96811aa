/*
 * Covers the reversible obscured form of a password and the rules a new password must meet. A
 * Password accepts clear or obscured text, told apart by the "{Z}" prefix, and gives back either
 * form. The obscured form depends on a random salt stored with it and on a key that the
 * environment or a setter can replace, so text written under one key is readable only under that
 * key. The validity check accepts both forms too and judges the clear text.
 */
#include "common/Password.h"
#include "common/PasswordValidity.h"
#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class PasswordTest : public ::testing::Test {
protected:
    // A key left in the environment of whoever runs the tests would make the fixed vectors fail.
    void SetUp() override { unsetenv("ZOVRA_OBSCURE_KEY"); }
    void TearDown() override {
        // The key set by a test is shared by the whole process and would otherwise reach the tests
        // that follow.
        Password::setObscuringKey("");
        unsetenv("ZOVRA_OBSCURE_KEY");
    }
};

// Fixed vectors computed outside this code: RC4 keyed with the salt byte
// followed by the last 39 bytes of the default key. They pin the stored form
// that the tray and existing configuration files use.
TEST_F(PasswordTest, FixedVectors) {
    struct Case {
        const char* stored;
        std::string clear;
    } cases[] = {
        {"{Z}QQ==", ""},
        {"{Z}QfJRumAG2g==", "secret"},
        {"{Z}fzaPITHZuJdmC6Y=", "P@ssw0rd 1"},
        {"{Z}AHCETA==", "\xC3\xA4x"},
    };
    for (const auto& c : cases) {
        Password p(c.stored);
        EXPECT_EQ(c.clear, p.getClear()) << c.stored;
        // A stored text keeps its salt, so it comes back unchanged and a configuration file is not
        // altered by being read and written.
        EXPECT_EQ(c.stored, p.getObscured()) << c.stored;
    }
}

TEST_F(PasswordTest, ObscuredFormIsSaltThenCipherText) {
    const std::string stored = Password("secret").getObscured();
    ASSERT_TRUE(Password::isObscured(stored));
    // Skips the three characters of the prefix; the rest is base64.
    const std::string raw = StringUtils::base64Decode(stored.substr(3));
    // One byte of salt and six of cipher text, as RC4 does not change the length.
    ASSERT_EQ(7u, raw.size());
    EXPECT_EQ(std::string::npos, raw.find("secret"));
    // The same cipher text under the salt that was used reveals the password.
    const Password keyed(stored);
    // RC4Xor writes into the caller's buffer, which therefore needs its full size beforehand.
    std::string clear(6, '\0');
    keyed.RC4Xor(raw.substr(1), &clear[0]);
    EXPECT_EQ("secret", clear);
}

TEST_F(PasswordTest, RoundTripsAnyBytes) {
    // The length of 10 keeps the zero byte and what follows; without it the string would end after
    // "nul". The 300 bytes go beyond the 256 entries of the RC4 state.
    const std::string samples[] = {
        "", "a", "p\xC3\xA4ss w\xC3\xB6rd", std::string("nul\0inside", 10),
        std::string(300, '\xFF'), "Z}not-a-prefix"};
    // Repeated so that many salts are exercised.
    for (int round = 0; round < 20; ++round) {
        for (const auto& clear : samples) {
            const std::string stored = Password(clear).getObscured();
            const Password back(stored);
            EXPECT_EQ(clear, back.getClear());
            EXPECT_EQ(stored, back.getObscured());
        }
    }
}

TEST_F(PasswordTest, DamagedTextsRevealEmptyOrAreTakenAsClear) {
    EXPECT_TRUE(Password::isObscured("{Z}"));
    EXPECT_FALSE(Password::isObscured("{z}abc"));
    EXPECT_FALSE(Password::isObscured("Z}"));
    EXPECT_EQ("", Password("{Z}").getClear());
    EXPECT_EQ("", Password("{Z}!!!").getClear());
    EXPECT_EQ("plain", Password("plain").getClear());

    Password p("before");
    // The constructor takes text without the prefix as clear, but unobscure rejects it and also
    // drops the password held before.
    p.unobscure("not obscured");
    EXPECT_EQ("", p.getClear());
    p.unobscure("{Z}QfJRumAG2g==");
    EXPECT_EQ("secret", p.getClear());
}

TEST_F(PasswordTest, EqualityIgnoresSalt) {
    // The second object is built from an obscured text, so its salt is its own and only the clear
    // text can match.
    const Password a("same"), b(Password("same").getObscured()), c("other");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
}

TEST_F(PasswordTest, KeyComesFromTheSetting) {
    EXPECT_EQ(Password::defaultObscuringKey(), Password::obscuringKey());
    const std::string stored = Password("secret").getObscured();

    const std::string otherKey = " abcdefghijklmnopqrstuvwxyz0123456789ABC";
    ASSERT_EQ(40u, otherKey.size());
    setenv("ZOVRA_OBSCURE_KEY", otherKey.c_str(), 1);
    EXPECT_EQ(otherKey, Password::obscuringKey());
    // The environment is read at the time of use, so the new key applies at once and the older
    // text no longer yields its password.
    EXPECT_NE("secret", Password(stored).getClear());
    const std::string underOther = Password("secret").getObscured();
    EXPECT_EQ("secret", Password(underOther).getClear());

    // A key of the wrong length is ignored in favour of the default; the setter below refuses one
    // and returns false.
    setenv("ZOVRA_OBSCURE_KEY", "too short", 1);
    EXPECT_EQ(Password::defaultObscuringKey(), Password::obscuringKey());

    const std::string thirdKey = std::string(40, 'k');
    EXPECT_FALSE(Password::setObscuringKey("short"));
    EXPECT_TRUE(Password::setObscuringKey(thirdKey));
    EXPECT_EQ(thirdKey, Password::obscuringKey());
    EXPECT_TRUE(Password::setObscuringKey(""));
    EXPECT_EQ(Password::defaultObscuringKey(), Password::obscuringKey());
    // The text stored at the start is readable again, since it was written under the default key.
    EXPECT_EQ("secret", Password(stored).getClear());
}

TEST(PasswordValidityTest, PolicyTable) {
    // The first rule broken gives the code, in the order length, character classes, user name:
    // "short" for the user "short" breaks all three and is reported as too short. A blank counts
    // as a special character, and the user name is compared with case, so "BOB1234!" passes for
    // "bob".
    struct Case {
        const char* password;
        const char* user;
        bool ok;
        int rc;
    } cases[] = {
        {"a1!b2@c", "", false, ePasswordTooShort},
        {"abcdefgh", "", false, ePasswordMissingCharClass},
        {"abcdefg1", "", false, ePasswordMissingCharClass},
        {"1234567!", "", false, ePasswordMissingCharClass},
        {"abcdefg!", "", false, ePasswordMissingCharClass},
        {"abcd123!", "", true, -1},
        {"abcd 123", "", true, -1},
        {"bob1234!", "bob", false, ePasswordContainsUserName},
        {"BOB1234!", "bob", true, -1},
        {"short", "short", false, ePasswordTooShort},
    };
    for (const auto& c : cases) {
        // -1 is no real code; finding it again after a success proves that rc is left untouched.
        ePasswordInvalidRC rc = static_cast<ePasswordInvalidRC>(-1);
        EXPECT_EQ(c.ok, PasswordValidity::isPasswordValid(c.password, c.user, rc)) << c.password;
        EXPECT_EQ(c.rc, static_cast<int>(rc)) << c.password;
    }
    ePasswordInvalidRC rc = static_cast<ePasswordInvalidRC>(-1);
    // The clear text has letters only. The expected code shows that the password is judged, not
    // its longer obscured form.
    const std::string obscuredWeak = Password("abcdefgh").getObscured();
    EXPECT_FALSE(PasswordValidity::isPasswordValid(obscuredWeak, "", rc));
    EXPECT_EQ(ePasswordMissingCharClass, rc);
    EXPECT_TRUE(
        PasswordValidity::isPasswordValid(Password("abcd123!").getObscured(), "", rc));
}

TEST(PasswordValidityTest, MessagesAndClasses) {
    struct Case {
        int rc;
        const char* message;
    } cases[] = {
        {0, "Password must be at least 8 characters long"},
        {1, "Password must contain at least one letter, one digit and one special character"},
        {2, "Password must not contain the username"},
        {5, "Unknown error"},
    };
    for (const auto& c : cases) {
        auto rc = static_cast<ePasswordInvalidRC>(c.rc);
        EXPECT_EQ(c.message, PasswordValidity::getErrorMessage(rc));
    }
    EXPECT_TRUE(hasDigit("a9"));
    EXPECT_FALSE(hasDigit("abc"));
    EXPECT_TRUE(hasAlpha("1z"));
    // The last two bytes are an accented letter in UTF-8, but only ASCII letters count.
    EXPECT_FALSE(hasAlpha("12\xC3\xA9"));
    EXPECT_FALSE(hasAlpha(""));
    // These characters are taken from the edges of the four ASCII punctuation ranges, blank to
    // slash, colon to at sign, bracket to backquote and brace to tilde, where a wrong bound would
    // show.
    for (char c : std::string(" !/:@[`{~")) EXPECT_TRUE(hasSpecialChar(std::string(1, c))) << c;
    EXPECT_FALSE(hasSpecialChar("aZ09\t\xC3\xA9"));
    EXPECT_FALSE(hasSpecialChar(""));
}
