/*
 * Writes and splits the "name:value" text of log details. Builders call addToString once per
 * field, sharing first, allPresent and missingName between the calls. A reader calls getFromString
 * with the same names in the same order, passing next back as the index, while it cuts the buffer
 * into terminated values.
 */
#include "common/DetailString.h"

#include "common/IPAddress.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "common/tDuration.h"

#include <cstring>

namespace {

// Undoes escapeDetailValue in place over [begin, end) and terminates the
// result. Only "\\" and "\:" are escapes: details written plainly, such as
// "path:C:\Users\ann", keep every other backslash.
void unescapeInPlace(char* begin, char* end) {
    // out never overtakes in, so the shorter text can be written over the longer one.
    char* out = begin;
    for (char* in = begin; in < end; ++in) {
        // The character after a dropped backslash is copied without another look: C\:\\a becomes
        // C:\a.
        if (*in == '\\' && in + 1 < end && (in[1] == '\\' || in[1] == ':')) ++in;
        *out++ = *in;
    }
    *out = '\0';
}

}  // namespace

std::string escapeDetailValue(const std::string& value) {
    return StringUtils::addStrBeforeChar(value, "\\", "\\:");
}

void addToString(std::string& details, const char* name, const std::string& value, bool& first,
                 bool mandatory, bool& allPresent, std::string& missingName) {
    // An empty value leaves first as it is, so the next filled field still starts without a blank.
    if (value.empty()) {
        if (mandatory) {
            allPresent = false;
            missingName = name;
        }
        return;
    }
    if (!first) details += ' ';
    first = false;
    details += name;
    details += ':';
    details += escapeDetailValue(value);
}

std::string droppedRecordDetails(const std::string& className, const std::string& missingName) {
    std::string details;
    bool first = true;
    bool allPresent = true;
    std::string none;
    addToString(details, "Class", className, first, false, allPresent, none);
    addToString(details, "Field", missingName, first, false, allPresent, none);
    return details;
}

char* getFromString(char*& cursor, std::vector<std::string>* names, int index, int& next) {
    const int count = static_cast<int>(names->size());
    if (!cursor || !*cursor || index < 0 || index >= count) {
        next = count;
        return nullptr;
    }
    next = index + 1;
    const std::string& own = (*names)[static_cast<size_t>(index)];
    // The test for ":" keeps the name "user" from matching an item "username:". On a mismatch the
    // cursor stays, and the caller tries the next name there.
    if (strncmp(cursor, own.c_str(), own.size()) != 0 || cursor[own.size()] != ':')
        return nullptr;
    char* value = cursor + own.size() + 1;
    char* valueEnd = value + strlen(value);
    // Escaped values hold no unescaped ":", so " later:" can only be a real item.
    for (int later = index + 1; later < count; ++later) {
        // Absent fields are passed over: with names user, host, path and the text "user:ann
        // path:x", index 0 gives "ann", next 2 and the cursor at "path:x".
        const std::string marker = " " + (*names)[static_cast<size_t>(later)] + ":";
        char* hit = strstr(value, marker.c_str());
        if (hit) {
            next = later;
            cursor = hit + 1;
            // The terminator lands on the blank at hit or before it, so the item at cursor stays
            // whole.
            unescapeInPlace(value, hit);
            return value;
        }
    }
    next = count;
    unescapeInPlace(value, valueEnd);
    return value;
}

std::string toString(int value) { return StringUtils::i2s(value); }

std::string toString(long long value) { return StringUtils::i642s(value); }

std::string toString(bool value) { return StringUtils::b2s(value); }

std::string toString(const std::string& value) { return value; }

std::string toString(const IPAddress& address) {
    // The empty text makes addToString leave the item out.
    if (!address.isValid()) return std::string();
    const std::string text = address.str();
    return text == DUMMY_IP_FOR_PROXY_SETUP ? "via proxy" : text;
}

std::string toString(const Password& password) { return password.getObscured(); }

std::string toString(const tDate& date) { return date.print(); }

std::string toString(const tTime& time) { return time.print(); }

std::string toString(const tDateTime& dateTime) { return dateTime.strVal(); }

std::string toString(const tDuration& duration) { return duration.strVal(); }
