#pragma once
// Where a benchmark finds the shipped files (res/schema.xml, ...): the
// folder ZOVRA_SOURCE_DIR names, else the source tree it was built from, so
// that it runs from anywhere without set-up.
#include "tests/support/SourceTree.h"

#include <string>

inline std::string benchSourceDir() { return sourceRoot(); }
