/*
 * Cuts paths at their last slash or dot by text search alone, without touching the file system.
 */
#include "common/PathStringUtils.h"

std::string PathStringUtils::trimLastDir(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    return path.substr(0, slash);
}

std::string PathStringUtils::getFileNameFromPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(slash + 1);
}

std::string PathStringUtils::getFileExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // A dot before the last element belongs to a folder: in "/a.b/c" the dot is at 2 and the name
    // starts at 5, so the result is empty.
    if (dot == std::string::npos || dot < nameStart) return std::string();
    return path.substr(dot + 1);
}
