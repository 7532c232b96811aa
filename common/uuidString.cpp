/*
 * Keeps a UUID as 16 bytes and converts it through libuuid for the long text and base64 for the
 * short one. The length of a text alone decides which form it is read as.
 */
#include "common/uuidString.h"

#include "common/StringUtils.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

uuidString::uuidString() { generate(); }

uuidString::uuidString(const char* text) {
    if (!text) return;
    if (strlen(text) == 36) {
        if (!fromString(text, mBytes.data())) mBytes.fill(0);
        return;
    }
    // The decoder gets the standard alphabet back first. base64() writes "/" and does not make the
    // opposite swap.
    std::string raw = StringUtils::base64Decode(StringUtils::replaceChar(text, '_', '/'));
    // The bytes start as zeros, so a short decode leaves a zero tail and a long one is cut at 16.
    memcpy(mBytes.data(), raw.data(), std::min(raw.size(), mBytes.size()));
}

void uuidString::generate() { uuid_generate(mBytes.data()); }

std::string uuidString::stringVal() const {
    char text[37];
    uuid_unparse(mBytes.data(), text);
    return text;
}

std::string uuidString::lastPart(int n) const {
    std::string text = stringVal();
    if (n < 0) return std::string();
    size_t keep = std::min(static_cast<size_t>(n), text.size());
    return text.substr(text.size() - keep);
}

std::string uuidString::base64() const {
    return StringUtils::base64Encode(reinterpret_cast<const char*>(mBytes.data()),
                                     static_cast<unsigned>(mBytes.size()));
}

bool uuidString::isUUID(const char* text) {
    uuid_t scratch;
    return text && strlen(text) == 36 && uuid_parse(text, scratch) == 0;
}

bool uuidString::fromString(const char* text, unsigned char* bytes) {
    return text && uuid_parse(text, bytes) == 0;
}
