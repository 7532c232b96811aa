/*
 * Formats the version numbers below into texts of different lengths and packs them into one
 * integer. Each text function owns a static buffer, filled when its static flag is initialised on
 * the first call, so the returned pointers stay valid for the whole run and must not be freed.
 */
#include "common/AgentVersion.h"

#include <cstdio>

namespace {

// Kept in step with project(VERSION) of the top-level CMakeLists.txt.
const int kVersion[4] = {6, 0, 687, 2};
const char* const kSuffix = "";
const int kShellExtVersion[5] = {6, 0, 1, 35, 0};

}  // namespace

const char* getVersionStr() {
    static char text[64];
    static const bool formatted =
        snprintf(text, sizeof text, "%d.%d.%d.%d%s", kVersion[0], kVersion[1], kVersion[2],
                 kVersion[3], kSuffix) > 0;
    return formatted ? text : "";
}

const char* getShortVersionStr() {
    static char text[64];
    static const bool formatted =
        snprintf(text, sizeof text, "%d.%d.%d%s", kVersion[0], kVersion[1], kVersion[2], kSuffix) > 0;
    return formatted ? text : "";
}

const char* getMajorVersionStr() {
    static char text[32];
    static const bool formatted = snprintf(text, sizeof text, "%d.%d", kVersion[0], kVersion[1]) > 0;
    return formatted ? text : "";
}

const char* getShellExtVersionStr() {
    static char text[64];
    static const bool formatted =
        snprintf(text, sizeof text, "%d.%d.%d.%d.%d", kShellExtVersion[0], kShellExtVersion[1],
                 kShellExtVersion[2], kShellExtVersion[3], kShellExtVersion[4]) > 0;
    return formatted ? text : "";
}

// Each step moves the earlier parts up 16 bits: 6, 0, 687, 2 gives 0x0006000002AF0002. A part
// above 65535 would lose its upper bits to the mask.
unsigned long long getVersion() {
    unsigned long long packed = 0;
    for (int part : kVersion) packed = (packed << 16) | static_cast<unsigned>(part & 0xFFFF);
    return packed;
}
