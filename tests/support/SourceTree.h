#pragma once
// Files of the source tree (fixtures, scripts, the shipped schema) for tests.
// CTest passes the tree's root in ZOVRA_SOURCE_DIR; __FILE__ cannot stand
// in, as the shared compiler cache makes it relative to the build folder.
#include <string>

// relative joined to the source root; a direct run without the variable
// resolves from the working directory.
std::string sourcePath(const std::string& relative);
