// Restored rows from the portal through the mapping onto a share and a path
// below the restore target and the target's anchor, over random targets,
// skip paths, folder paths and names, on a fixed share with links inside
// and out of it. A mapped path holds only plain components, and the folder
// it names, where it can be opened, lies inside the share.
#include "common/Exception.h"
#include "fileSync/TargetFolder.h"
#include "libcloudBackup/backupSets/RestorePath.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string gShare;
std::string gRealShare;

std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

bool inside(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

bool plain(const std::string& path) {
    for (const std::string& part : RestorePath::components(path))
        if (part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    return path.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/zovra-restore-path-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    gShare = std::string(pattern) + "/share";
    mkdir(gShare.c_str(), 0755);
    mkdir((gShare + "/docs").c_str(), 0755);
    mkdir((gShare + "/docs/sub").c_str(), 0755);
    mkdir((std::string(pattern) + "/outside").c_str(), 0755);
    symlink("/etc", (gShare + "/etc").c_str());
    symlink("../outside", (gShare + "/up").c_str());
    symlink("docs", (gShare + "/same").c_str());
    symlink("/tmp", (gShare + "/docs/tmp").c_str());
    if (FILE* file = fopen((gShare + "/docs/file").c_str(), "w")) fclose(file);
    gRealShare = resolved(gShare);
    return 0;
}

// Lines: the restore target, the skip path, the row's folder path, its name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += static_cast<char>(data[i]);
    }
    lines.resize(4);
    RestorePath::Mapping mapping;
    if (RestorePath::map(lines[0], lines[1], lines[2], lines[3], mapping) != RestorePath::MAPPED) return 0;
    if (mapping.share.empty() || !plain(mapping.share) || mapping.share.find('/') != std::string::npos) abort();
    if (!plain(mapping.targetPath) || !plain(mapping.rowPath)) abort();
    std::unique_ptr<RestoreAnchor> anchor;
    try {
        anchor = std::make_unique<RestoreAnchor>(gShare, mapping.targetPath);
    } catch (const Exception&) {
        return 0;
    }
    if (!inside(anchor->base(), gRealShare)) abort();
    const std::string rel = anchor->relative(mapping);
    if (!plain(rel)) abort();
    // Open what exists of it, without making anything: it stays inside.
    std::string existing = rel;
    for (;;) {
        try {
            TargetFolder folder(anchor->base(), existing, false);
            if (!inside(resolved(folder.boundPath()), gRealShare)) abort();
            break;
        } catch (const Exception&) {
        }
        const size_t slash = existing.find_last_of('/');
        if (existing.empty()) break;
        existing = slash == std::string::npos ? std::string() : existing.substr(0, slash);
    }
    return 0;
}
