/*
 * Checks a backslash-separated rule path and, in portal mode, rewrites it relative to the storage
 * folder. The path is first turned into an absolute one, then resolved on disk, then compared with
 * the resolved storage folder; each failed check throws.
 */
#include "agent/localBackup/SelectionPath.h"

#include "common/Exception.h"
#include "common/StringUtils.h"

#include <climits>
#include <cstdlib>
#include <vector>

namespace {

const char* const kShare = "root";

// The canonical form of an existing path, or "" when it has none.
std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool below(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    // The character after the prefix must end a path element: "/data/docs" is below "/data",
    // "/database" is not.
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::string SelectionPath::toRule(const std::string& rulePath, const std::string& storageDir, bool portal,
                                  bool mustExist) {
    std::vector<std::string> names;
    StringUtils::tokenize(rulePath, names, "\\");
    // The rsync rules and the backup scan read a first "root" as the share.
    const bool shared = !names.empty() && names.front() == kShare;
    std::string absolute;
    for (size_t i = shared ? 1 : 0; i < names.size(); ++i) {
        if (names[i] == "." || names[i] == "..") throw Exception("The path " + rulePath + " is not a plain path");
        absolute += "/" + names[i];
    }
    if (absolute.empty()) absolute = "/";

    // Existing paths are compared by what they are, links resolved.
    std::string onDisk = canonical(absolute);
    if (onDisk.empty()) {
        if (mustExist) throw Exception(absolute + " does not exist");
        onDisk = absolute;
    }
    // Outside portal mode the rule keeps its original spelling, but only after the checks above
    // have passed.
    if (!portal) return rulePath;

    std::string storage = canonical(storageDir);
    if (storage.empty()) storage = storageDir;
    if (!below(onDisk, storage))
        throw Exception(absolute + " lies outside " + storage + ", the folder whose files this computer backs up");
    // With storage "/data", the rule "root\data\docs" resolves to "/data/docs", leaves "/docs" and
    // becomes "root\docs".
    const std::string relative = storage == "/" ? onDisk : onDisk.substr(storage.size());
    std::string rule = kShare;
    for (char c : relative) rule += c == '/' ? '\\' : c;
    // Needed when storage and path are both "/": the relative part is then "/", which would leave
    // "root\" instead of "root".
    if (!rule.empty() && rule.back() == '\\') rule.pop_back();
    return rule;
}
