/*
 * Judges a new password by rules tested in a fixed order, stopping at the first one broken, and
 * turns the resulting code into a message. Password reveals the input first, so the rules see the
 * clear text.
 */
#include "common/PasswordValidity.h"

#include "common/Password.h"
#include "common/StringUtils.h"

#include <algorithm>

namespace {

const int kMinLength = 8;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool hasDigit(const std::string& text) { return std::any_of(text.begin(), text.end(), isAsciiDigit); }

bool hasAlpha(const std::string& text) { return std::any_of(text.begin(), text.end(), isAsciiAlpha); }

bool hasSpecialChar(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Bytes outside ASCII fail this range whether char is signed or not, so they belong to no
        // class.
        return c >= ' ' && c <= '~' && !isAsciiDigit(c) && !isAsciiAlpha(c);
    });
}

bool PasswordValidity::isPasswordValid(std::string password, std::string userName,
                                       ePasswordInvalidRC& rc) {
    const std::string clear = Password(password).getClear();
    if (clear.size() < static_cast<size_t>(kMinLength)) {
        rc = ePasswordTooShort;
        return false;
    }
    // "pass1234" is long enough and has letters and digits but no special character, so it stops
    // here.
    if (!hasDigit(clear) || !hasAlpha(clear) || !hasSpecialChar(clear)) {
        rc = ePasswordMissingCharClass;
        return false;
    }
    // find() of an empty name matches at position 0, so without the first test every password
    // would be refused. The comparison is case-sensitive.
    if (!userName.empty() && clear.find(userName) != std::string::npos) {
        rc = ePasswordContainsUserName;
        return false;
    }
    return true;
}

std::string PasswordValidity::getErrorMessage(ePasswordInvalidRC& rc) {
    switch (rc) {
    case ePasswordTooShort:
        return StringUtils::formatString(0, "Password must be at least %d characters long",
                                         kMinLength);
    case ePasswordMissingCharClass:
        return "Password must contain at least one letter, one digit and one special character";
    case ePasswordContainsUserName:
        return "Password must not contain the username";
    }
    return "Unknown error";
}
