#pragma once
// A 16-byte UUID with its 36-character text form and its short base64 form.
#include <array>
#include <string>

class uuidString {
public:
    // A new random UUID.
    uuidString();
    // 36 characters: the 8-4-4-4-12 form (unreadable gives all zeros); any
    // other length: the short base64 form, "_" standing for "/".
    explicit uuidString(const std::string& text);

    std::string stringVal() const;
    std::string base64() const;
    const std::array<unsigned char, 16>& bytes() const { return mBytes; }

    static bool isUUID(const char* text);

private:
    std::array<unsigned char, 16> mBytes{};
};
