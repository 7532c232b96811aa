#include "libagent/AgentVersion.h"

#include <cstdio>

namespace {

// Kept in step with project(VERSION) of the top-level CMakeLists.txt.
const int kVersion[4] = {6, 0, 687, 2};
const char* const kSuffix = "";

}  // namespace

const char* getVersionStr() {
    static char text[64];
    static const bool formatted =
        snprintf(text, sizeof text, "%d.%d.%d.%d%s", kVersion[0], kVersion[1], kVersion[2],
                 kVersion[3], kSuffix) > 0;
    return formatted ? text : "";
}
