/*
 * Classifies a line by its leading token: a colon right after it marks a header field, a space may
 * begin a request line.
 */
#include "libagent/CLIHttpGuard.h"

#include <cctype>
#include <cstring>

namespace {

// The characters of an HTTP token (a method or a field name).
bool isTokenChar(char c) {
    // strchr also matches the NUL that ends its set, so a NUL character is ruled out first.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c));
}

size_t tokenLength(const std::string& line) {
    size_t n = 0;
    while (n < line.size() && isTokenChar(line[n])) ++n;
    return n;
}

bool startsWith(const std::string& text, size_t at, const char* prefix) {
    // compare throws if at is beyond the size; token + 1 never is, as token < size.
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

bool isMethod(const std::string& word) {
    static const char* const kMethods[] = {"GET",  "HEAD",    "POST",  "PUT",   "DELETE",
                                           "PATCH", "OPTIONS", "TRACE", "CONNECT", "PRI"};
    for (const char* method : kMethods)
        if (word == method) return true;
    return false;
}

}  // namespace

bool isHttpLine(const std::string& line) {
    const size_t token = tokenLength(line);
    if (token == 0 || token == line.size()) return false;
    if (line[token] == ':') return true;
    if (line[token] != ' ') return false;
    const size_t target = token + 1;
    if (isMethod(line.substr(0, token)) &&
        (startsWith(line, target, "/") || startsWith(line, target, "*") || startsWith(line, target, "http://") ||
         startsWith(line, target, "https://")))
        return true;
    // Catches unlisted methods: in "FOO /x HTTP/1.1" token is 3 and the last space is at 6.
    const size_t lastWord = line.find_last_of(' ');
    return lastWord > token && startsWith(line, lastWord + 1, "HTTP/");
}
