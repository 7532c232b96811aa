#pragma once
// The password policy for new passwords: at least 8 characters, a letter, a
// digit and a special character, and not containing the user's name.
// Stateless; callable from any thread.
#include <string>

enum ePasswordInvalidRC : int {
    ePasswordTooShort = 0,
    ePasswordMissingCharClass = 1,
    ePasswordContainsUserName = 2,
};

class PasswordValidity {
public:
    // An obscured password is judged by its clear text. On failure rc names
    // the first rule broken; on success rc is left alone.
    static bool isPasswordValid(std::string password, std::string userName,
                                ePasswordInvalidRC& rc);
    static std::string getErrorMessage(ePasswordInvalidRC& rc);
};

// Single character-class tests (ASCII only); false for an empty text.
bool hasDigit(const std::string& text);
bool hasAlpha(const std::string& text);
// The blank and every printable ASCII byte that is neither letter nor digit.
bool hasSpecialChar(const std::string& text);
