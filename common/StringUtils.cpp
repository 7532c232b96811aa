#include "common/StringUtils.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <cctype>

std::string StringUtils::i2s(long long n) { return formatString(0, "%lld", n); }

std::string StringUtils::i642s(long long n) { return i2s(n); }

bool StringUtils::s2i(const std::string& text, int& out) {
    int value = 0;
    if (sscanf(text.c_str(), "%d", &value) != 1) return false;
    out = value;
    return true;
}

bool StringUtils::s2i64(const std::string& text, long long& out) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(begin, &end, 0);
    out = value;
    if (errno == ERANGE || end == begin) return false;
    while (*end) {
        if (!isspace(static_cast<unsigned char>(*end))) return false;
        ++end;
    }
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

bool StringUtils::s2ver(const std::string& text, unsigned long long& version) {
    int parts[4];
    if (sscanf(text.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) {
        version = 0;
        return false;
    }
    version = 0;
    for (int p : parts) version = (version << 16) | (static_cast<unsigned>(p) & 0xFFFFu);
    return true;
}

std::string StringUtils::formatString(int maxLength, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatString(maxLength, format, args);
    va_end(args);
    return text;
}

std::string StringUtils::vformatString(int maxLength, const char* format, va_list args) {
    char stackBuffer[200];
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
    va_end(copy);
    if (needed < 0) return "vsnprintf-error";
    std::string text;
    if (static_cast<size_t>(needed) < sizeof stackBuffer) {
        text.assign(stackBuffer, static_cast<size_t>(needed));
    } else {
        text.resize(static_cast<size_t>(needed) + 1);
        va_copy(copy, args);
        vsnprintf(text.data(), text.size(), format, copy);
        va_end(copy);
        text.resize(static_cast<size_t>(needed));
    }
    if (maxLength > 0 && text.size() > static_cast<size_t>(maxLength))
        text.resize(static_cast<size_t>(maxLength));
    return text;
}

std::string StringUtils::base64Encode(const char* bytes, unsigned length) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    unsigned i = 0;
    for (; i + 2 < length; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < length) {
        unsigned v = in[i] << 16;
        if (i + 1 < length) v |= in[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += (i + 1 < length) ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

void StringUtils::tokenize(const std::string& text, std::vector<std::string>& out,
                           const std::string& delimiters) {
    size_t pos = text.find_first_not_of(delimiters);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(delimiters, pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
}

bool StringUtils::startsWith(const std::string& text, const std::string& prefix,
                             compareType type) {
    if (prefix.size() > text.size()) return false;
    if (type == ignoreCase) return strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtils::endsWith(const std::string& text, const std::string& suffix) {
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StringUtils::like(const std::string& subject, const std::string& pattern) {
    auto it = std::search(subject.begin(), subject.end(), pattern.begin(), pattern.end(),
                          [](char a, char b) {
                              return tolower(static_cast<unsigned char>(a)) ==
                                     tolower(static_cast<unsigned char>(b));
                          });
    return it != subject.end() || pattern.empty();
}

std::string StringUtils::replaceChar(const std::string& text, char from, char to) {
    std::string copy = text;
    std::replace(copy.begin(), copy.end(), from, to);
    return copy;
}

std::string StringUtils::concatPath(const char* folder, const std::string& name) {
    return std::string(folder) + "/" + name;
}

void StringUtils::changeLastElem(std::string& text, char separator, const std::string& element) {
    size_t pos = text.rfind(separator);
    if (pos == std::string::npos || pos + 1 == text.size()) return;
    text.replace(pos + 1, std::string::npos, element);
}

bool StringUtils::removeLastElem(std::string& text, char separator) {
    size_t pos = text.rfind(separator);
    if (pos == std::string::npos || pos + 1 == text.size()) return false;
    text.erase(pos);
    return true;
}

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
    last = text.substr(pos + 1);
    text.erase(pos);
    return true;
}
