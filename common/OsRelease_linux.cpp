/*
 * Builds the system's display name by scanning the file's key=value lines. Of repeated keys the
 * last one read wins, though an empty NAME is skipped.
 */
#include "common/OsRelease.h"

#include <fstream>

namespace {

// A value of os-release: shell-style, optionally quoted.
std::string unquote(std::string value) {
    // The size test keeps a lone quote character from matching itself as a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::string OsRelease::osName(const std::string& osReleasePath) {
    std::string name = "Linux";
    std::string version;
    // A missing file reads as an empty one.
    std::ifstream lines(osReleasePath);
    for (std::string line; std::getline(lines, line);) {
        // Splitting at the first "=" leaves later ones in the value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = unquote(line.substr(eq + 1));
        if (key == "NAME" && !value.empty())
            name = value;
        else if (key == "VERSION_ID")
            version = value;
    }
    // NAME="Example" and VERSION_ID="9" give "Example 9 64 bit"; without VERSION_ID it is "Example
    // 64 bit".
    if (!version.empty()) name += " " + version;
    return name + " 64 bit";
}
