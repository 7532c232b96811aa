#pragma once
// The agent's environment with the file-system fault layer preloaded: the
// layer does what the control file asks (nothing while it is empty) and
// counts its hits in the hits file.
#include "tests/support/SourceTree.h"

#include <cstdlib>
#include <map>
#include <string>

namespace agenttest {

inline std::map<std::string, std::string> faultLayerEnv(const std::string& control, const std::string& hits) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", builtPath(ZOVRA_FAULTFS_LIB)},
            {"ZOVRA_FAULTFS_CONTROL", control},
            {"ZOVRA_FAULTFS_HITS", hits},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0"}};
}

}  // namespace agenttest
