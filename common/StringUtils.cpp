/*
 * Converts text to and from numbers, versions, token lists, encodings, readable sizes and tidied
 * paths, checks names and addresses, and runs child commands. The functions keep no state between
 * calls: results come back as new strings or through reference parameters, often with a bool
 * telling whether the input was usable. The ASCII helpers below fix classification and case
 * mapping for the code that uses them, while strcasecmp and strncasecmp follow the process locale.
 * Larger functions build on smaller ones: number output goes through vformatString, diacritic
 * comparisons through convertStrToNFD, and host, e-mail and URL checks end in isValidLabel.
 */
#include "common/StringUtils.h"

#include "common/SocketHelpers.h"
#include "common/convertToNFD.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Handed to posix_spawnp so that a spawned command inherits this process's environment.
extern char** environ;

namespace {

// A character's position is its 6-bit value; base64Decode relies on the same order when it
// subtracts the start of the array.
const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "C" locale classification, independent of whatever locale the process runs.
bool isAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(unsigned char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Which bytes urlEncode escapes: kUrlPath keeps "/", kUrlQuery escapes it.
enum : unsigned char { kUrlPath = 1, kUrlQuery = 2 };

// One byte per character code, holding the modes in which that character must be escaped;
// urlEncode tests it with a single AND.
struct UrlTable {
    unsigned char escape[256];
    // The empty initializer zeroes the array first, which a constexpr constructor needs before
    // C++20.
    constexpr UrlTable() : escape() {
        for (int c = 0; c < 256; ++c) {
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '!' || c == '(' || c == ')' ||
                        c == '*' || c == '-' || c == '.' || c == '/' || c == '_';
            unsigned char mask = 0;
            // Every byte of 128 or more lands here, so UTF-8 text is escaped byte by byte in both
            // modes.
            if (!keep) mask = kUrlPath | kUrlQuery;
            else if (c == '/') mask = kUrlQuery;
            escape[c] = mask;
        }
    }
};
constexpr UrlTable kUrlTable;

// Shared by isValidObjName, which rejects these characters, and canonizeObjName, which replaces
// them; a change affects both.
const char kObjNameForbidden[] = ";\":<>|*#?/\\%=";
const char kRaidNameForbidden[] = "~'`&;\":<>|*#?/\\()";

bool isDelimiter(char c, const std::string& delimiters) {
    return delimiters.find(c) != std::string::npos;
}

// NFD form for comparisons; invalid UTF-8 compares by its own bytes.
std::string decomposed(const char* text, size_t length) {
    return StringUtils::convertStrToNFD(std::string(text, length));
}

}  // namespace

// Value of one hex digit in either case. 255 marks anything else and cannot be mistaken for a
// digit, since those stop at 15; callers must test for it before combining two halves.
unsigned char hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 255;
}

// ---- Numbers, booleans and versions

std::string StringUtils::i2s(long long n) { return formatString(0, "%lld", n); }

std::string StringUtils::i642s(long long n) { return i2s(n); }

// Reads a leading decimal number after optional blanks and ignores what follows it, so "12abc"
// gives 12. On failure out keeps its old value.
bool StringUtils::s2i(const std::string& text, int& out) {
    int value = 0;
    if (sscanf(text.c_str(), "%d", &value) != 1) return false;
    out = value;
    return true;
}

// The cast prints negative numbers as their two's complement bits: with a 32-bit int, -1 becomes
// "ffffffff".
std::string StringUtils::hex2s(int n) { return formatString(0, "%x", static_cast<unsigned>(n)); }

// Accepts an optional "0x" prefix and ignores text after the digits. "ffffffff" comes back as -1,
// matching hex2s.
bool StringUtils::s2hex(const std::string& text, int& out) {
    unsigned value = 0;
    if (sscanf(text.c_str(), "%x", &value) != 1) return false;
    out = static_cast<int>(value);
    return true;
}

// Stricter than s2i: only white space may follow the number, so "12abc" fails and "12 " passes.
bool StringUtils::s2i64(const std::string& text, long long& out) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // look like a failure here.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
    long long value = strtoll(begin, &end, 0);
    // Stored before the checks, so out changes even when the result is false: an overflowing
    // number leaves the nearest limit there, text without digits leaves 0.
    out = value;
    if (errno == ERANGE || end == begin) return false;
    for (; *end; ++end)
        if (!isAsciiSpace(static_cast<unsigned char>(*end))) return false;
    return true;
}

std::string StringUtils::d2s(double d) { return formatString(0, "%f", d); }

bool StringUtils::s2d(const std::string& text, double& out) {
    double value = 0;
    if (sscanf(text.c_str(), "%lf", &value) != 1) return false;
    out = value;
    return true;
}

std::string StringUtils::b2s(bool b) { return b ? "true" : "false"; }

// Only the two words count, in any letter case; "1" or "yes" returns false and leaves out alone.
bool StringUtils::s2b(const std::string& text, bool& out) {
    if (strcasecmp(text.c_str(), "true") == 0) {
        out = true;
        return true;
    }
    if (strcasecmp(text.c_str(), "false") == 0) {
        out = false;
        return true;
    }
    return false;
}

std::string StringUtils::ver2s(unsigned long long version) {
    return formatString(0, "%d.%d.%d.%d", static_cast<int>((version >> 48) & 0xFFFF),
                        static_cast<int>((version >> 32) & 0xFFFF),
                        static_cast<int>((version >> 16) & 0xFFFF),
                        static_cast<int>(version & 0xFFFF));
}

// Needs four numbers separated by dots; "1.2.3" fails and leaves version at 0.
bool StringUtils::s2ver(const std::string& text, unsigned long long& version) {
    int parts[4];
    version = 0;
    if (sscanf(text.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
        return false;
    // Each round moves the earlier parts up 16 bits and adds the next one. The mask keeps a part
    // from spilling into its neighbour, so 65537 is stored as 1.
    for (int p : parts) version = (version << 16) | (static_cast<unsigned>(p) & 0xFFFFu);
    return true;
}

bool StringUtils::isVerBefore(unsigned long long version, const std::string& text) {
    unsigned long long other = 0;
    return s2ver(text, other) && version < other;
}

// ---- Splitting, joining and elements

void StringUtils::tokenize(const std::string& text, std::vector<std::string>& out,
                           const std::string& delimiters) {
    // Tokens are appended to what out already holds; tokenizeEscaped, in contrast, clears it
    // first.
    out.reserve(out.size() + 10);
    size_t pos = text.find_first_not_of(delimiters);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(delimiters, pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        // Skipping a whole run of delimiters means no empty tokens appear: "a,,b" gives "a" and
        // "b".
        pos = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
}

// Splits like tokenize, but a backslash makes the next character ordinary, so "a\,b,c" with ","
// gives "a,b" and "c". Reading stops at the first NUL.
void StringUtils::tokenizeEscaped(const std::string& text, std::vector<std::string>& out,
                                  const std::string& delimiters) {
    out.clear();
    std::string token;
    bool inToken = false;
    for (const char* p = text.c_str(); *p; ++p) {
        if (*p == '\\') {
            // A lone backslash at the end is dropped; the token gathered before it is still added
            // below.
            if (!p[1]) break;
            token += *++p;
            inToken = true;
        } else if (isDelimiter(*p, delimiters)) {
            // The flag keeps runs of delimiters from yielding empty tokens.
            if (inToken) out.push_back(token);
            token.clear();
            inToken = false;
        } else {
            token += *p;
            inToken = true;
        }
    }
    if (inToken) out.push_back(token);
}

std::string StringUtils::removeDelimiters(const std::string& text,
                                          const std::string& delimiters) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!isDelimiter(c, delimiters)) out += c;
    return out;
}

// Puts the delimiter between groups of n characters counted from the left: "1234567" with "," and
// 3 becomes "123,456,7". A zero or negative n returns the text unchanged, which also keeps the
// loop's step above zero.
std::string StringUtils::addDelim(const std::string& text, const std::string& delimiter, int n) {
    std::string out;
    if (n <= 0) return text;
    const size_t step = static_cast<size_t>(n);
    for (size_t pos = 0; pos < text.size(); pos += step) {
        if (pos) out += delimiter;
        out.append(text, pos, step);
    }
    return out;
}

// Each listed character gets the insert in front of it, so "a'b" with a backslash for "'" becomes
// "a\'b".
std::string StringUtils::addStrBeforeChar(const std::string& text, const std::string& insert,
                                          const std::string& characters) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isDelimiter(c, characters)) out += insert;
        out += c;
    }
    return out;
}

// Replaces what follows the last separator: "a/b/c" with "x" becomes "a/b/x". Text without a
// separator, or ending in one, stays as it is.
void StringUtils::changeLastElem(std::string& text, char separator, const std::string& element) {
    size_t pos = text.rfind(separator);
    if (pos == std::string::npos || pos + 1 == text.size()) return;
    text.replace(pos + 1, std::string::npos, element);
}

// Cuts the last element together with its separator: "a/b" becomes "a". With no separator, or
// nothing after it, the text is untouched and the result is false.
bool StringUtils::removeLastElem(std::string& text, char separator) {
    size_t pos = text.rfind(separator);
    if (pos == std::string::npos || pos + 1 == text.size()) return false;
    text.erase(pos);
    return true;
}

// Unlike the overload above, this one changes the text even when it returns false: "abc" moves
// whole into last and leaves text empty, while "a/b/" becomes "a/b" with an empty last.
bool StringUtils::removeLastElem(std::string& text, char separator, std::string& last) {
    size_t pos = text.rfind(separator);
    if (pos == std::string::npos) {
        last = text;
        text.clear();
        return false;
    }
    if (pos + 1 == text.size()) {
        text.erase(pos);
        last.clear();
        return false;
    }
    // Copied out before the erase destroys it.
    last = text.substr(pos + 1);
    text.erase(pos);
    return true;
}

// Takes the first token off the path. False means there was none, and then neither path nor first
// is changed.
bool StringUtils::removeFirstElem(std::string& path, const std::string& delimiters,
                                  std::string& first) {
    std::vector<std::string> tokens;
    tokenize(path, tokens, delimiters);
    if (tokens.empty()) return false;
    first = tokens.front();
    // The rest is rebuilt from its tokens, so leading, trailing and doubled delimiters vanish and
    // "/" joins them whatever the delimiters were: "/a//b/c/" leaves "b/c".
    path = untokenize(tokens.begin() + 1, tokens.end(), "/");
    return true;
}

// ---- Comparison and matching

bool StringUtils::endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first; without it the subtraction would wrap around for a suffix
    // longer than the text.
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StringUtils::startsWith(const std::string& text, const std::string& prefix,
                             compareType type) {
    if (prefix.size() > text.size()) return false;
    if (type == ignoreCase) return strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Finds the pattern anywhere in the subject, ignoring ASCII letter case only; "%" and "_" have no
// special meaning here.
bool StringUtils::like(const std::string& subject, const std::string& pattern) {
    auto it = std::search(subject.begin(), subject.end(), pattern.begin(), pattern.end(),
                          [](char a, char b) { return asciiLower(a) == asciiLower(b); });
    // An empty pattern in an empty subject makes search return end(), so that match needs its own
    // test.
    return it != subject.end() || pattern.empty();
}

// Iterative glob with one backtrack point: on a mismatch the last "*" takes
// one more character and the rest of the pattern is tried again. Keeping
// only the last star is enough because a later star can absorb anything an
// earlier one would.
bool StringUtils::pattern_match(std::string_view text, std::string_view pattern, bool caseSensitive) {
    // Letters are lowered as they are compared: a scan matches every name.
    const auto same = [caseSensitive](char p, char t) {
        return caseSensitive ? p == t : asciiLower(p) == asciiLower(t);
    };
    // Example: "a*bd" against "abcbd" first tries the star as empty, matches "b" and fails on "c".
    // The star then takes "b", then "bc", and the remaining "bd" matches.
    size_t ti = 0, pi = 0;
    size_t starPi = std::string_view::npos, resumeTi = 0;
    while (ti < text.size()) {
        if (pi < pattern.size() && pattern[pi] == '*') {
            while (pi < pattern.size() && pattern[pi] == '*') ++pi;
            // A star at the end of the pattern accepts whatever text is left.
            if (pi == pattern.size()) return true;
            // Remembers the pattern after the star and the text position where the star is still
            // empty; a later star overwrites both.
            starPi = pi;
            resumeTi = ti;
        } else if (pi < pattern.size() && (pattern[pi] == '?' || same(pattern[pi], text[ti]))) {
            ++pi;
            ++ti;
        } else if (starPi != std::string_view::npos) {
            // resumeTi moves forward on each retry, so the loop ends even when nothing matches.
            pi = starPi;
            ti = ++resumeTi;
        } else {
            return false;
        }
    }
    while (pi < pattern.size() && pattern[pi] == '*') ++pi;
    // The text is used up, so only stars, which may stand for nothing, can remain in the pattern.
    return pi == pattern.size();
}

// The sizes are narrowed to int for the overload below, so both texts must be shorter than 2 GB.
int StringUtils::caseInsensitiveDiacriticCmp(const std::string& a, const std::string& b) {
    return caseInsensitiveDiacriticCmp(static_cast<int>(a.size()), a.data(),
                                       static_cast<int>(b.size()), b.data());
}

// Orders two names after decomposition, so a precomposed accented letter equals its base letter
// followed by the combining mark. Accents still count: "e" and its accented form differ.
int StringUtils::caseInsensitiveDiacriticCmp(int lengthA, const char* a, int lengthB,
                                             const char* b) {
    // An empty side is settled by length alone, so the empty name sorts first and two empty names
    // are equal.
    if (lengthA <= 0 || lengthB <= 0) return lengthA - lengthB;
    const std::string na = decomposed(a, static_cast<size_t>(lengthA));
    const std::string nb = decomposed(b, static_cast<size_t>(lengthB));
    const size_t common = std::min(na.size(), nb.size());
    int rc = strncasecmp(na.c_str(), nb.c_str(), common);
    if (rc) return rc;
    // With an equal common part the shorter decomposed form sorts first. These are lengths after
    // decomposition, not those passed in.
    return static_cast<int>(na.size()) - static_cast<int>(nb.size());
}

std::string StringUtils::convertStrToNFD(const std::string& text) {
    char* nfd = convertToNFD(text.data(), static_cast<int>(text.size()));
    // Null means the text could not be converted, and it is then returned as it came.
    if (!nfd) return text;
    std::string out(nfd);
    // The converter's buffer belongs to the caller and is released with free, not delete.
    free(nfd);
    return out;
}

// True when decomposition changes nothing, meaning the text is already in NFD. Text that cannot be
// converted gives false, whereas convertStrToNFD passes it through.
bool StringUtils::isEncodedForMac(const std::string& text) {
    char* nfd = convertToNFD(text.data(), static_cast<int>(text.size()));
    if (!nfd) return false;
    const bool same = text == nfd;
    free(nfd);
    return same;
}

// Same decomposition as the case-insensitive form, but the bytes are compared exactly, so the
// result does not depend on the locale.
int StringUtils::caseSensitiveDiacriticCmp(const std::string& a, const std::string& b) {
    const std::string na = decomposed(a.data(), a.size());
    const std::string nb = decomposed(b.data(), b.size());
    const size_t common = std::min(na.size(), nb.size());
    int rc = common ? memcmp(na.data(), nb.data(), common) : 0;
    if (rc) return rc;
    return static_cast<int>(na.size()) - static_cast<int>(nb.size());
}

// ---- Letter case and replacement

std::string StringUtils::toUpper(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), asciiUpper);
    return out;
}

std::string StringUtils::toLower(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

// Gives a form to compare or look up by: names equal under the chosen case rule yield equal
// strings.
std::string StringUtils::toLowerIfRequired(const std::string& text, bool caseSensitive) {
    return caseSensitive ? text : toLower(text);
}

// Only a first ASCII letter is raised; the other letters keep their case and a leading UTF-8
// character is left alone.
std::string StringUtils::capitalize(const std::string& text) {
    std::string out = text;
    if (!out.empty()) out[0] = asciiUpper(out[0]);
    return out;
}

std::string StringUtils::replaceChar(const std::string& text, char from, char to) {
    std::string copy = text;
    std::replace(copy.begin(), copy.end(), from, to);
    return copy;
}

std::string StringUtils::replaceString(const std::string& text, const std::string& from,
                                       const std::string& to) {
    // An empty search text would be found at each position without moving on, and the loop would
    // not end.
    if (from.empty()) return text;
    std::string out;
    size_t pos = 0;
    // The search goes on in the source after each hit, so inserted text is not searched again:
    // replacing "a" with "aa" in "aba" gives "aabaa" and stops.
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string StringUtils::trimSpaces(const std::string& text) {
    const char* begin = text.c_str();
    // Measuring with strlen means the result ends at the first NUL inside the text.
    const char* end = begin + strlen(begin);
    while (begin < end && isAsciiSpace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && isAsciiSpace(static_cast<unsigned char>(end[-1]))) --end;
    return std::string(begin, end);
}

// ---- Validators and canonizers

bool StringUtils::isValidLabel(const std::string& text, unsigned maxLength) {
    // Excluding empty text here is also what allows front() and back() on the next line.
    if (text.empty() || text.size() > maxLength) return false;
    if (text.front() == '-' || text.back() == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '-';
    });
}

// Accepts letters, digits, "-", "." and "_" up to 64 characters, with no dot at either end and no
// two in a row; other characters, such as "+", are refused.
bool StringUtils::isValidEmailName(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

bool StringUtils::isValidHost(const std::string& text) {
    // Doubled dots must be caught here, because tokenize merges them and the label checks would
    // not see the gap.
    if (text.empty() || text.size() > 255 || text.find("..") != std::string::npos) return false;
    std::vector<std::string> labels;
    tokenize(text, labels, ".");
    return std::all_of(labels.begin(), labels.end(),
                       [](const std::string& label) { return isValidLabel(label, 63); });
}

bool StringUtils::isValidEmail(const std::string& text) {
    std::vector<std::string> parts;
    tokenize(text, parts, "@");
    return parts.size() == 2 && isValidEmailName(parts[0]) && isValidHost(parts[1]);
}

// Accepts dotted IPv4 only, with four decimal parts; IPv6 text is refused.
bool StringUtils::isValidIpAddress(const std::string& text) {
    in_addr scratch;
    return inet_pton(AF_INET, text.c_str(), &scratch) == 1;
}

bool StringUtils::isValidResourceType(const std::string& text) {
    return strcasecmp(text.c_str(), "HTTP") == 0 || strcasecmp(text.c_str(), "HTTPS") == 0;
}

// Digits only, without sign or blanks and without a limit on length, so a number accepted here may
// still overflow when converted.
bool StringUtils::isValidNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isAsciiDigit(static_cast<unsigned char>(c));
    });
}

// The port is optional. Splitting at the first colon leaves any second one in the port part, where
// isValidNumber refuses it, so IPv6 text does not pass.
bool StringUtils::isValidHostPort(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return isValidHost(text);
    if (colon == 0 || text.back() == ':') return false;
    return isValidHost(text.substr(0, colon)) && isValidNumber(text.substr(colon + 1));
}

// Checks the scheme, http or https in any letter case, and the host with its optional port. What
// follows the first slash after the host is not examined.
bool StringUtils::isValidURL(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string scheme = text.substr(0, colon);
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0)
        return false;
    // Four more characters are the "://" and at least one of the host.
    if (text.size() < scheme.size() + 4 || text.compare(colon, 3, "://") != 0) return false;
    const size_t hostStart = colon + 3;
    const size_t slash = text.find('/', hostStart);
    const std::string hostPort =
        text.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    return !hostPort.empty() && isValidHostPort(hostPort);
}

bool StringUtils::isValidQueryElement(const std::string& text) {
    return text.find_first_of("%[]_ ") == std::string::npos;
}

// Accepts only bytes from blank to "~", so control characters and UTF-8 beyond ASCII fail, as does
// empty text.
bool StringUtils::isPrintable(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

bool StringUtils::isValidObjName(const std::string& text) {
    return text.find_first_of(kObjNameForbidden) == std::string::npos;
}

// Replaces forbidden characters with "_", keeping the length. "=" is left in place, so a result
// containing it still fails isValidObjName.
std::string StringUtils::canonizeObjName(const std::string& text) {
    std::string out = text;
    // The test for a zero byte is needed because strchr also finds the string's terminator and
    // would report NUL as forbidden.
    for (char& c : out)
        if (c && c != '=' && strchr(kObjNameForbidden, c)) c = '_';
    return out;
}

// Turns everything but ASCII letters, digits and "-" into "-", byte by byte, then drops one
// trailing dash: "my_pc!" becomes "my-pc". A two-byte UTF-8 character gives two dashes.
std::string StringUtils::canonizeHostName(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (!isAsciiAlnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    if (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// Besides the forbidden characters, an empty name or one starting with a digit is refused; blanks
// are allowed.
bool StringUtils::isValidRAIDName(const std::string& text) {
    return !text.empty() && !isAsciiDigit(static_cast<unsigned char>(text[0])) &&
           text.find_first_of(kRaidNameForbidden) == std::string::npos;
}

// ---- Encodings

std::string StringUtils::base64Encode(const char* bytes, unsigned length) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    unsigned i = 0;
    for (; i + 2 < length; i += 3) {
        // Three bytes make 24 bits, which are then read as four 6-bit values from the top.
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One or two bytes remain; missing bits count as zero and "=" fills the group. "Ma" gives
    // "TWE=", and "M" alone gives "TQ==".
    if (i < length) {
        unsigned v = in[i] << 16;
        if (i + 1 < length) v |= in[i + 1] << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += (i + 1 < length) ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Gathers 6 bits per character and releases a byte whenever 8 are there. For "TWE=" that is "M"
// after the second character and "a" after the third; the 2 bits left over are dropped.
std::string StringUtils::base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        // A NUL is ruled out first, since strchr would match it with the alphabet's terminator and
        // yield the value 64.
        const char* at = c ? strchr(kBase64Alphabet, c) : nullptr;
        // Decoding ends without an error at the first character outside the alphabet: padding, but
        // also a line break, after which nothing more is read.
        if (!at) break;
        // Old bits fall off the top of the unsigned buffer, which is harmless because only the
        // lowest pending bits are read.
        buffer = (buffer << 6) | static_cast<unsigned>(at - kBase64Alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Two lowercase digits per byte, high half first, so byte 0x0A becomes "0a". The cast to unsigned
// char keeps bytes above 127 from giving a negative index.
std::string StringUtils::hexEncode(const char* data, unsigned length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(length * 2u, '\0');
    for (unsigned i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        out[2u * i] = kDigits[byte >> 4];
        out[2u * i + 1] = kDigits[byte & 15];
    }
    return out;
}

std::string StringUtils::buffer2StrHex(const unsigned char* data, unsigned length) {
    return hexEncode(reinterpret_cast<const char*>(data), length);
}

// Reverses hexEncode and accepts digits of either case. An odd length or one bad digit gives an
// empty string, which looks the same as the result for empty input.
std::string StringUtils::hex2ascii(const std::string& text) {
    if (text.size() % 2) return std::string();
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned char high = hexval(static_cast<unsigned char>(text[i]));
        unsigned char low = hexval(static_cast<unsigned char>(text[i + 1]));
        if (high == 255 || low == 255) return std::string();
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

// Path mode turns "a/b c" into "a/b%20c", query mode into "a%2Fb%20c". A blank becomes "%20", not
// "+", in both, and encoding ends at the first NUL.
std::string StringUtils::urlEncode(const std::string& text, bool pathMode) {
    static const char kDigits[] = "0123456789ABCDEF";
    const unsigned char mode = pathMode ? kUrlPath : kUrlQuery;
    std::string out;
    for (const char* p = text.c_str(); *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (kUrlTable.escape[c] & mode) {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Decodes in place in one pass, so "%2541" becomes "%41" and is not decoded again.
void StringUtils::urlDecode(std::string& text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie within the text. An incomplete or invalid escape such as "%4" or
        // "%zz" falls through and is kept as written.
        if (c == '%' && i + 2 < text.size()) {
            unsigned char high = hexval(static_cast<unsigned char>(text[i + 1]));
            unsigned char low = hexval(static_cast<unsigned char>(text[i + 2]));
            if (high != 255 && low != 255) {
                out += static_cast<char>((high << 4) | low);
                i += 2;
                // Skips the plus handling, so an encoded "%2B" stays a plus sign even when a plain
                // "+" means a blank.
                continue;
            }
        }
        out += plusIsBlank && c == '+' ? ' ' : c;
    }
    text.swap(out);
}

// Prepares one cell for a comma-separated line, changing it only when needed; an empty cell stays
// empty.
void StringUtils::secureCSVField(std::string& field) {
    if (field.empty()) return;
    // Spreadsheets may read a cell starting with one of these as a formula, so it is wrapped in
    // apostrophes. This comes before the double quotes, which must be outermost: "=a,b" first
    // becomes '=a,b' and then gets double quotes around it.
    if (strchr("-+=@", field[0])) field = "'" + field + "'";
    // Readers strip unquoted outer blanks, so those cells are quoted too.
    const bool outerBlank = strchr(" \t", field.front()) || strchr(" \t", field.back());
    // A cell with a comma, quote or line break must be quoted to remain one cell, and inner quotes
    // are doubled so they do not end it.
    if (outerBlank || field.find_first_of(",\"\r\n") != std::string::npos)
        field = "\"" + replaceString(field, "\"", "\"\"") + "\"";
}

// ---- Formatting and readable numbers

std::string StringUtils::formatString(int maxLength, const char* format, ...) {
    // A maxLength of 0 or less means no limit; otherwise the result is cut to that many bytes,
    // which can split a UTF-8 character.
    va_list args;
    va_start(args, format);
    std::string text = vformatString(maxLength, format, args);
    va_end(args);
    return text;
}

// Formats into a stack buffer first and allocates for a second pass only when the text does not
// fit.
std::string StringUtils::vformatString(int maxLength, const char* format, va_list args) {
    char stackBuffer[200];
    va_list copy;
    // vsnprintf uses up the va_list it is given, so each pass works on its own copy and args stays
    // good for the second.
    va_copy(copy, args);
    int needed = vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
    va_end(copy);
    if (needed < 0) return "vsnprintf-error";
    size_t length = static_cast<size_t>(needed);
    if (maxLength > 0 && length > static_cast<size_t>(maxLength))
        length = static_cast<size_t>(maxLength);
    // needed leaves out the terminator, so 199 characters still fit the 200-byte buffer and 200 do
    // not.
    if (static_cast<size_t>(needed) < sizeof stackBuffer) return std::string(stackBuffer, length);
    // One byte more than the result for vsnprintf's terminator, removed again by the resize. With
    // a limit set, the buffer is already the cut size and vsnprintf truncates.
    std::string text(length + 1, '\0');
    va_copy(copy, args);
    needed = vsnprintf(&text[0], text.size(), format, copy);
    va_end(copy);
    if (needed < 0) return "vsnprintf-error";
    text.resize(length);
    return text;
}

// Divides by the unit, groups the whole part in threes and appends the decimals. With no decimals
// the value is rounded; otherwise it is cut: 1999 in units of 1000 gives "2" with 0 decimals and
// "1.9" with 1.
std::string StringUtils::humanReadableNum(long long value, long long unit, int decimals) {
    std::string out;
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    if (value < 0) {
        out += '-';
        // Negating as unsigned also works for the smallest long long, whose positive value does
        // not fit the signed type.
        magnitude = 0ULL - magnitude;
    }
    // A unit of zero or less counts as 1, which avoids a division by zero.
    const unsigned long long divisor = unit > 0 ? static_cast<unsigned long long>(unit) : 1ULL;
    unsigned long long whole =
        decimals == 0 ? (magnitude + divisor / 2) / divisor : magnitude / divisor;
    std::string digits = std::to_string(whole);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where a multiple of three digits remains: in "1234567" before the 2 and the
        // 5, giving "1,234,567".
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    if (decimals > 0) {
        unsigned long long scale = 1;
        for (int i = 0; i < decimals; ++i) scale *= 10;
        // Multiplying before dividing keeps the digits: 1100 in units of 1024 leaves 76, and 100 *
        // 76 / 1024 is 7.
        const unsigned long long fraction = scale * (magnitude % divisor) / divisor;
        // The width pads with zeros, so that 7 is printed as ".07" and not ".7".
        out += formatString(0, ".%0*llu", decimals, fraction);
    }
    return out;
}

// Picks the first row whose limit lies above the size. Divisors are powers of 1024, but each limit
// is 1000 units, so the whole part stays below 1000 up to GB: 999 gives "999 bytes" and 1000 gives
// "0.97KB".
std::string StringUtils::bytes2s(unsigned long long bytes) {
    struct Row {
        unsigned long long below;
        long long divisor;
        const char* suffix;
    };
    // Rows must stay in rising order, because the first match wins.
    static const Row kRows[] = {
        {1000ULL, 1LL, " bytes"},
        {1024000ULL, 1024LL, "KB"},
        {1048576000ULL, 1048576LL, "MB"},
        {1073741824000ULL, 1073741824LL, "GB"},
    };
    const auto value = static_cast<long long>(bytes);
    for (const Row& row : kRows)
        if (bytes < row.below)
            return humanReadableNum(value, row.divisor, row.divisor == 1 ? 0 : 2) + row.suffix;
    return humanReadableNum(value, 1099511627776LL, 2) + "TB";
}

// Uses decimal units and cuts to one decimal: 1500 gives "1.5K" and 999999 gives "999.9K". Beyond
// a million the unit stays M, so 1500000000 gives "1,500.0M".
std::string StringUtils::bigToShortNumber(long long n) {
    const unsigned long long magnitude =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    if (magnitude < 1000) return humanReadableNum(n, 1, 0);
    if (magnitude < 1000000) return humanReadableNum(n, 1000, 1) + "K";
    return humanReadableNum(n, 1000000, 1) + "M";
}

// Unlike bytes2s this changes unit at the exact power of 1024 and rounds to one decimal, so
// 1048575 bytes print as "1024.0KB" and 1048576 as "1.0MB".
std::string StringUtils::convertBytesToReadableSize(unsigned long long bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes >= (1ULL << 40)) return formatString(0, "%.1lfTB", b / static_cast<double>(1ULL << 40));
    if (bytes >= (1ULL << 30)) return formatString(0, "%.1lfGB", b / static_cast<double>(1ULL << 30));
    if (bytes >= (1ULL << 20)) return formatString(0, "%.1lfMB", b / static_cast<double>(1ULL << 20));
    if (bytes >= 1024) return formatString(0, "%.1lfKB", b / 1024.0);
    return formatString(0, "%.1lfBytes", b);
}

// Replaces each ${name} by its value, and a backslash makes the next character plain. Text is
// copied in runs: runStart marks what is still to be copied, and the states decide when a run
// ends. Inserted values are not scanned again.
std::string StringUtils::createTextFromTemplate(const std::string& templ,
                                                const TemplateVars& variables) {
    enum State { plain, dollar, escape, name };
    State state = plain;
    std::string out;
    size_t runStart = 0;  // start of text not yet copied
    size_t nameStart = 0;
    for (size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        switch (state) {
        case plain:
            if (c == '$') {
                state = dollar;
            } else if (c == '\\') {
                out.append(templ, runStart, i - runStart);
                // The run restarts after the backslash, so the escaped character is copied with
                // the text that follows: "\${x}" comes out as "${x}".
                runStart = i + 1;
                state = escape;
            }
            break;
        case dollar:
            if (c == '{') {
                // i stands on the brace, so the run ends before the "$" at i - 1.
                out.append(templ, runStart, i - 1 - runStart);
                nameStart = i + 1;
                state = name;
            } else {
                // No placeholder after all; runStart has not moved, so the "$" is copied with its
                // run and "$5" stays as written.
                state = plain;
            }
            break;
        case escape:
            state = plain;
            break;
        case name:
            if (c == '}') {
                auto it = variables.find(templ.substr(nameStart, i - nameStart));
                // An unknown name is replaced by nothing.
                if (it != variables.end()) out += it->second;
                runStart = i + 1;
                state = plain;
            }
            break;
        }
    }
    // Whatever is left (an unfinished placeholder, a trailing "$" or a
    // trailing backslash) is kept as written rather than lost.
    if (state == name)
        out.append(templ, nameStart - 2, std::string::npos);
    else if (state == escape)
        out += '\\';
    else
        out.append(templ, runStart, std::string::npos);
    return out;
}

// ---- Paths

std::string StringUtils::concatPath(const char* directory, const std::string& name) {
    // Without a directory the name is returned alone, so no leading slash turns it into an
    // absolute path.
    if (!directory || !*directory) return name;
    std::string path = directory;
    if (path.back() != '/') path += '/';
    return path + name;
}

// Resolves "." and ".." and merges repeated slashes on the text alone, without looking at the
// disk: "a/./b//../c" becomes "a/c". When it returns false, out holds only the part built so far.
bool StringUtils::sanitizePath(const std::string& path, std::string& out) {
    enum State { start, name, slash, dot, dotdot };
    State state = start;
    // Cleared before path is read, so the two must not be the same string.
    out.clear();
    // Feeds one character; false when ".." climbs above the start.
    auto step = [&out, &state](char c) {
        switch (state) {
        case start:
        case slash:
            if (c == '.') {
                out += c;
                state = dot;
            } else if (c == '/') {
                // Only a slash at the very start is kept, which preserves an absolute path;
                // repeated ones are dropped.
                if (state == start) out += c;
                state = slash;
            } else {
                out += c;
                state = name;
            }
            break;
        case name:
            out += c;
            if (c == '/') state = slash;
            break;
        case dot:
            if (c == '.') {
                out += c;
                state = dotdot;
            } else if (c == '/') {
                // Takes back the "." written earlier; the slash before it is still in out.
                out.pop_back();
                state = slash;
            } else {
                out += c;
                state = name;
            }
            break;
        case dotdot:
            if (c == '/') {
                // Here out ends in "..". The shortest text with a name to remove is "a/..", four
                // characters; ".." and "/.." have nothing above them.
                if (out.size() < 4) return false;
                // Skips the "/.." and looks for the slash before the last name. In "a/b/.." the
                // search starts at 2 and finds 1, leaving "a/".
                const size_t cut = out.rfind('/', out.size() - 4);
                // Without an earlier slash the name was the first of a relative path, and out
                // becomes empty rather than "/".
                out.erase(cut == std::string::npos ? 0 : cut + 1);
                state = slash;
            } else {
                out += c;
                state = name;
            }
            break;
        }
        return true;
    };
    for (char c : path)
        if (!step(c)) return false;
    // A final "." or ".." is resolved only by a slash, so one is fed in: "a/b/.." gives "a/".
    if (state == dot || state == dotdot) return step('/');
    return true;
}

// Lowers the drive letter, drops the colon and turns backslashes round: "C:\Users" with prefix
// "/cygdrive/" gives "/cygdrive/c/Users". Text without a colon only gets the prefix.
std::string StringUtils::TranslateToCygpath(const std::string& path, const std::string& prefix) {
    const size_t colon = path.find(':');
    if (colon == std::string::npos) return prefix + path;
    std::string rest = replaceChar(path.substr(colon + 1), '\\', '/');
    return prefix + toLower(replaceChar(path.substr(0, colon), '\\', '/')) + rest;
}

// Takes the first element as the drive: "/c/Users/a" becomes "c:\Users\a". Text without elements,
// such as "/", is returned unchanged.
std::string StringUtils::FormatWinPath(const std::string& path) {
    std::vector<std::string> tokens;
    tokenize(path, tokens, "/");
    if (tokens.empty()) return path;
    std::string out = tokens[0] + ":";
    // A bare drive needs the backslash, since "c:" alone means the current directory on that
    // drive.
    if (tokens.size() == 1) return out + "\\";
    for (size_t i = 1; i < tokens.size(); ++i) out += "\\" + tokens[i];
    return out;
}

void StringUtils::unix2WinPath(std::string& path) { std::replace(path.begin(), path.end(), '/', '\\'); }

// Expands %NAME% from the environment, building the result aside so that a failure halfway leaves
// no partly expanded text in out.
bool StringUtils::solveWinPath(const std::string& text, std::string& out) {
    std::string expanded;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find('%', pos);
        if (open == std::string::npos) {
            expanded.append(text, pos, std::string::npos);
            break;
        }
        expanded.append(text, pos, open - pos);
        const size_t close = text.find('%', open + 1);
        // Without a closing "%" the rest of the text is taken as the name.
        const std::string name = text.substr(
            open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        const char* value = getenv(name.c_str());
        if (!value) {
            // One unset variable gives up the whole expansion, including names already replaced.
            out = text;
            return false;
        }
        expanded += value;
        if (close == std::string::npos) break;
        pos = close + 1;
    }
    out = expanded;
    return true;
}

// ---- Host name and commands

std::string StringUtils::agentNameFromHost(const std::string& hostName, bool asLabel) {
    // Keeps the part before the first dot, at most 63 characters. Without a dot find returns npos
    // and the minimum picks 63.
    std::string name = toUpper(hostName.substr(0, std::min(hostName.find('.'), size_t{63})));
    if (!asLabel) return name;
    name = replaceChar(name, '_', '-');
    // Underscores have become dashes by now, so "my_pc.example.com" gives "MY-PC"; a name that is
    // still no valid label falls back to the fixed one.
    return isValidLabel(name, 64) ? name : "UNKNOWN-PC";
}

std::string StringUtils::getAgentName(bool asLabel) {
    char host[64] = {};
    return agentNameFromHost(rs_get_machine_name(host, sizeof host), asLabel);
}

// Runs the command through the shell, so quotes, variables and redirections in it take effect;
// only standard output is collected. The text "ERROR" alone does not prove a failure, so callers
// should look at status.
std::string StringUtils::execCommand(const char* command, int* status) {
    FILE* pipe = popen(command, "r");
    if (!pipe) {
        if (status) *status = -1;
        return "ERROR";
    }
    std::string output;
    char line[8192];
    while (fgets(line, sizeof line, pipe)) output += line;
    // This is a wait status, not an exit code; WIFEXITED and WEXITSTATUS take it apart.
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return output;
}

// Runs the program directly, without a shell, so each argument arrives exactly as given. The
// program is looked up in PATH, and status again receives a wait status.
std::string StringUtils::execCommand(const std::vector<std::string>& argv, int* status) {
    // Set first so that each early return below already reports a failure.
    if (status) *status = -1;
    if (argv.empty()) return "ERROR";
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes as its
    // standard output does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return "ERROR";
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close(fds[0]);
        close(fds[1]);
        return "ERROR";
    }
    char** args = nullptr;
    toArgv(&args, argv);
    pid_t pid = -1;
    int rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    freeArgv(args);
    // The parent must close its writing end before reading, or read would wait for an end of file
    // that does not come.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return "ERROR";
    }
    std::string output;
    char buffer[8192];
    // The output is drained before waitpid; waiting first would hang once the child fills the pipe
    // and blocks. A read interrupted by a signal is tried again.
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int waitStatus = 0;
    pid_t done;
    // Collects the child so that it does not remain a zombie; only an interruption repeats the
    // wait.
    while ((done = waitpid(pid, &waitStatus, 0)) < 0 && errno == EINTR) {
    }
    if (status) *status = done == pid ? waitStatus : -1;
    return output;
}

// Builds a null-terminated array of separate copies, as exec-style calls expect. The caller owns
// it and releases it with freeArgv.
int StringUtils::toArgv(char*** argv, const std::vector<std::string>& args) {
    char** array = new char*[args.size() + 1];
    for (size_t i = 0; i < args.size(); ++i) {
        array[i] = new char[args[i].size() + 1];
        // The extra byte copies the terminating NUL.
        memcpy(array[i], args[i].c_str(), args[i].size() + 1);
    }
    array[args.size()] = nullptr;
    *argv = array;
    return 0;
}

// Relies on the closing null pointer to find the end, so that entry must not be overwritten.
// Accepts null, and fits only arrays allocated with new[] as in toArgv.
void StringUtils::freeArgv(char** argv) {
    if (!argv) return;
    for (char** p = argv; *p; ++p) delete[] *p;
    delete[] argv;
}
