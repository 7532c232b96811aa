#pragma once
// Where tests and benchmarks find the source tree's files (fixtures, scripts,
// the shipped schema) and the files the build made (programs, the web
// archive, translations). Both are found at run time, never compiled in:
// the shared compiler cache then serves every clone of the tree alike.
#include <string>

// The source root: ZOVRA_SOURCE_DIR (CTest sets it), else the tree the build
// folder was configured from.
std::string sourceRoot();

// relative joined to the source root.
std::string sourcePath(const std::string& relative);

// relative, as the build lays it out (e.g. "agent/zovra-agent"), joined to
// the build folder: ZOVRA_BUILD_DIR, else the folder holding CMakeCache.txt
// above the running program.
std::string builtPath(const std::string& relative);
