#include "common/uuidString.h"

#include "common/StringUtils.h"

#include <uuid/uuid.h>

#include <cstring>

namespace {

// Decodes standard base64, skipping anything outside the alphabet.
std::string decodeBase64(const std::string& text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

uuidString::uuidString() { uuid_generate(mBytes.data()); }

uuidString::uuidString(const std::string& text) {
    if (text.size() == 36) {
        if (uuid_parse(text.c_str(), mBytes.data()) != 0) mBytes.fill(0);
        return;
    }
    std::string raw = decodeBase64(StringUtils::replaceChar(text, '_', '/'));
    memcpy(mBytes.data(), raw.data(), std::min(raw.size(), mBytes.size()));
}

std::string uuidString::stringVal() const {
    char text[37];
    uuid_unparse(mBytes.data(), text);
    return text;
}

std::string uuidString::base64() const {
    return StringUtils::base64Encode(reinterpret_cast<const char*>(mBytes.data()),
                                     static_cast<unsigned>(mBytes.size()));
}

bool uuidString::isUUID(const char* text) {
    uuid_t scratch;
    return text && strlen(text) == 36 && uuid_parse(text, scratch) == 0;
}
