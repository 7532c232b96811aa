#pragma once
// A 16-byte UUID (devices, backup and sync objects, configuration records)
// with its 36-character text form and its short base64 form. All zero
// stands for "no identifier". A plain value: copy freely, no shared state.
#include <array>
#include <string>

class uuidString {
public:
    // A new random UUID.
    uuidString();
    // 36 characters: the 8-4-4-4-12 form (unreadable gives all zeros); any
    // other length: the short base64 form, "_" standing for "/", its first
    // 16 bytes used and the rest left zero.
    explicit uuidString(const char* text);
    explicit uuidString(const std::string& text) : uuidString(text.c_str()) {}

    // Replaces the value with a new random UUID.
    void generate();

    std::string stringVal() const;
    // The last n characters of stringVal(), all of it when n is larger.
    std::string lastPart(int n) const;
    // 24 characters of standard base64 ending in "==".
    std::string base64() const;
    const std::array<unsigned char, 16>& bytes() const { return mBytes; }

    static bool isUUID(const char* text);
    // The 36-character form into 16 bytes; false when it does not parse.
    static bool fromString(const char* text, unsigned char* bytes);

private:
    std::array<unsigned char, 16> mBytes{};
};
