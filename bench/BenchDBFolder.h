#pragma once
// A private folder for a benchmark's database: etc/ holding a schema from
// the source tree, db/ empty, both set as the agent's paths.
#include "bench/BenchSourceDir.h"
#include "common/FSUtils.h"
#include "common/Paths.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

inline std::string makeBenchDBFolder(const std::string& name, const std::string& schemaInTree) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
    const std::string& folder = pattern;
    FSUtils::mkDir((folder + "/etc").c_str(), 0755, false);
    FSUtils::mkDir((folder + "/db").c_str(), 0755, false);
    std::ifstream in(benchSourceDir() + "/" + schemaInTree);
    std::ofstream(folder + "/etc/schema.xml") << in.rdbuf();
    Paths::setOverride(PathId::EtcDir, folder + "/etc");
    Paths::setOverride(PathId::DbDir, folder + "/db");
    return folder;
}
