// Template paths from the portal through the resolution of their leading
// variable and the confinement to the allowed roots, over random paths,
// user names and variable values, on a fixed tree with links out of the
// root. An accepted path must lie inside a root once every link of its
// existing part is resolved.
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "libcloudBackup/syncEngine/TemplatePathConfinement.h"
#include "libcloudBackup/syncEngine/TemplatePathResolver.h"
#include "tests/support/PlainSyncModuleServices.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

class MapFSHelper : public BackupFSHelper {
public:
    DataSet getSeedingTargetVolumes() override { return DataSet::NullDataSet; }
    bool resolveEnvVariable(const std::string& variable, std::vector<std::string>& values, const std::string&,
                            bool) override {
        if (variable.empty() || variable[0] != '$') return false;
        auto found = variables.find(variable.substr(1));
        if (found == variables.end() || found->second.empty()) return false;
        values.push_back(found->second);
        return true;
    }
    std::map<std::string, std::string> variables;
};

std::string gRoot;
std::string gRealRoot;

std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

// The path with its longest existing prefix resolved.
std::string canonical(const std::string& path) {
    std::string head = path;
    std::string rest;
    while (head.size() > 1) {
        const std::string real = resolved(head);
        if (!real.empty()) return rest.empty() ? real : real + "/" + rest;
        const size_t slash = head.find_last_of('/');
        rest = head.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    return "/" + rest;
}

bool inside(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/zovra-sync-path-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    gRoot = std::string(pattern) + "/home";
    mkdir(gRoot.c_str(), 0755);
    mkdir((gRoot + "/docs").c_str(), 0755);
    mkdir((std::string(pattern) + "/outside").c_str(), 0755);
    symlink("/etc", (gRoot + "/etc").c_str());
    symlink("../outside", (gRoot + "/up").c_str());
    symlink("docs", (gRoot + "/same").c_str());
    if (FILE* file = fopen((gRoot + "/docs/file").c_str(), "w")) fclose(file);
    symlink(gRoot.c_str(), (std::string(pattern) + "/homelink").c_str());
    gRealRoot = resolved(gRoot);
    return 0;
}

// Lines: the template path, the user name, then NAME=value variables; the
// text "@" in any of them stands for the root.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += static_cast<char>(data[i]);
    }
    for (std::string& line : lines)
        for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + gRoot.size()))
            line.replace(at, 1, gRoot);
    MapFSHelper fsHelper;
    PlainSyncModuleServices module(nullptr);
    for (size_t i = 2; i < lines.size(); ++i) {
        const size_t equals = lines[i].find('=');
        if (equals != std::string::npos) fsHelper.variables[lines[i].substr(0, equals)] = lines[i].substr(equals + 1);
    }
    const std::string user = lines.size() > 1 ? lines[1] : "";
    const std::string path = TemplatePathResolver::resolve(lines[0], &fsHelper, &module, user);
    if (!TemplatePathConfinement::isAllowed(path, {gRoot})) return 0;
    if (!TemplatePathConfinement::isCanonicalText(path)) abort();
    if (!inside(path, gRoot) && !inside(path, gRealRoot)) abort();
    if (!inside(canonical(path), gRealRoot)) abort();
    return 0;
}
