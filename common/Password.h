#pragma once
// A password as the configuration keeps it: the clear text, and the
// obscured "{Z}" form that is stored (the salt byte, then the RC4 output over
// the clear text, in base64). Obscuring hides passwords from casual reading
// of the configuration file; it is not encryption, since the key is shared by
// every program that reads those files.
//
// The key is a setting: setObscuringKey at start-up, else the environment
// variable ZOVRA_OBSCURE_KEY, else the built-in default that all existing
// stored texts and the tray use. A Password object is a value; it is not
// shared between threads without the caller's lock.
#include <string>

class Password {
public:
    // An obscured text ("{Z}...") is revealed; any other text is the clear
    // text, obscured later with a fresh salt.
    explicit Password(const std::string& stored);

    const std::string& getClear() const { return mClear; }
    std::string getObscured() const;
    static bool isObscured(const std::string& text);
    void unobscure(const std::string& text);
    // RC4 with this object's key over text into out (text.size() bytes).
    void RC4Xor(const std::string& text, char* out) const;

    bool operator==(const Password& other) const { return mClear == other.mClear; }
    bool operator!=(const Password& other) const { return !(*this == other); }

    // The key setting: 40 bytes, the first being a placeholder for the salt.
    // setObscuringKey refuses (false) any other length; an empty text goes
    // back to the environment or the default. Call before worker threads run.
    static bool setObscuringKey(const std::string& key);
    static std::string obscuringKey();
    static const char* defaultObscuringKey();

private:
    std::string mClear;
    std::string mKey;  // the key with the salt in its first byte
};
