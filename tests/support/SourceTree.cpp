#include "tests/support/SourceTree.h"

#include <cstdlib>

std::string sourcePath(const std::string& relative) {
    const char* root = std::getenv("ZOVRA_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}
