/*
 * Resolves paths at run time, taking a folder from its environment variable when that is set and
 * not empty. Otherwise the build folder is searched for above the running program, and its
 * CMakeCache.txt names the source folder.
 */
#include "tests/support/SourceTree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

std::filesystem::path findBuildDir() {
    if (const char* dir = std::getenv("ZOVRA_BUILD_DIR"); dir && *dir) return dir;
    // Starting from the executable's own path makes the result independent of the working
    // directory.
    std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    for (; at != at.root_path(); at = at.parent_path()) {
        if (std::filesystem::exists(at / "CMakeCache.txt")) return at;
    }
    throw std::runtime_error("no build folder (CMakeCache.txt) above the running program: set ZOVRA_BUILD_DIR");
}

// The folder is looked up once, so later changes to ZOVRA_BUILD_DIR have no effect; a lookup that
// threw is tried again.
const std::filesystem::path& buildDir() {
    static const std::filesystem::path dir = findBuildDir();
    return dir;
}

std::string configuredSourceDir() {
    std::ifstream cache(buildDir() / "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
    throw std::runtime_error("the build folder's CMakeCache.txt names no source folder");
}

}  // namespace

std::string sourceRoot() {
    const char* root = std::getenv("ZOVRA_SOURCE_DIR");
    return root && *root ? std::string(root) : configuredSourceDir();
}

std::string sourcePath(const std::string& relative) { return sourceRoot() + "/" + relative; }

std::string builtPath(const std::string& relative) { return (buildDir() / relative).string(); }
