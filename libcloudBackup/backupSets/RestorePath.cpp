/*
 * Places a restored row in two stages: map works on strings alone, while RestoreAnchor ties the
 * target to real folders. map splits a row into share, target part and row part. An anchor built
 * for that target resolves what exists of it into mBase and keeps the rest in mPending; relative
 * then appends the row part, giving a path that openFolder takes below mBase.
 */
#include "libcloudBackup/backupSets/RestorePath.h"

#include "common/Exception.h"
#include "fileSync/TargetFolder.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool isSafeComponent(const std::string& component) {
    return component != "." && component != ".." && component.find('\0') == std::string::npos;
}

bool allSafe(const std::vector<std::string>& parts) {
    for (const std::string& part : parts)
        if (!isSafeComponent(part)) return false;
    return true;
}

std::string join(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    std::string out;
    for (auto it = from; it != to; ++it) {
        if (!out.empty()) out += '/';
        out += *it;
    }
    return out;
}

std::string joinTwo(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "/" + b;
}

// realpath of an existing path; false when it does not resolve.
bool resolve(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return false;
    out = buffer;
    return true;
}

bool isInside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    // The added slash keeps /vol/share2 from passing as inside /vol/share. For "/" it would give
    // "//", which no resolved path begins with.
    const std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string RestorePath::Mapping::fullPath() const { return joinTwo(targetPath, rowPath); }

std::vector<std::string> RestorePath::components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    // The path's end counts as a last separator: "a//b/" yields a, an empty part, b and an empty
    // part, and the empty ones are dropped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool RestorePath::isSafe(const std::string& path) { return allSafe(components(path)); }

RestorePath::Result RestorePath::map(const std::string& restoreRoot, const std::string& skipPath,
                                     const std::string& folderPath, const std::string& name, Mapping& out) {
    const std::vector<std::string> folder = components(folderPath);
    if (!allSafe(folder) || !isSafeComponent(name) || name.find('/') != std::string::npos) return REFUSED;
    out = Mapping();
    std::vector<std::string> row;
    if (restoreRoot == "/") {
        // In place, folder docs/a with name f gives share docs and row a/f. A row without a folder
        // is a share itself: its name becomes the share and the row part stays empty.
        out.share = folder.empty() ? name : folder.front();
        if (folder.size() > 1) row.assign(folder.begin() + 1, folder.end());
    } else {
        const std::vector<std::string> root = components(restoreRoot);
        const std::vector<std::string> skip = components(skipPath);
        if (!allSafe(root) || !allSafe(skip)) return REFUSED;
        out.share = root.empty() ? name : root.front();
        if (root.size() > 1) out.targetPath = join(root.begin() + 1, root.end());
        // Example: root s/dst, skip old/docs, folder old/docs/a and name f give share s, target
        // dst and row a/f. Without a skip path just the folder's first component goes. Only the
        // length of skip is used; its names are not compared.
        const size_t dropped = skip.empty() ? 1 : skip.size();
        if (!skip.empty() && folder.size() < skip.size()) return PASSED_OVER;
        if (folder.size() > dropped) row.assign(folder.begin() + static_cast<long>(dropped), folder.end());
    }
    if (!folder.empty() && !name.empty()) row.push_back(name);
    if (out.share.empty() || !isSafeComponent(out.share)) return REFUSED;
    out.rowPath = join(row.begin(), row.end());
    return MAPPED;
}

RestoreAnchor::RestoreAnchor(const std::string& shareRoot, const std::string& targetPath) {
    std::string share;
    if (!resolve(shareRoot, share)) throw Exception("Failed to open the share folder " + shareRoot, std::strerror(errno));
    const std::vector<std::string> parts = RestorePath::components(targetPath);
    if (!allSafe(parts)) throw Exception("Invalid restore path");
    // The longest existing part of the target, resolved once; links inside
    // the share are fine, a way out of it is not.
    size_t existing = parts.size();
    std::string resolved;
    // With target a/b/c of which only a exists, two rounds fail, the third resolves a, and b/c is
    // left for mPending.
    for (; existing > 0; --existing) {
        if (resolve(shareRoot + "/" + join(parts.begin(), parts.begin() + static_cast<long>(existing)), resolved))
            break;
    }
    if (existing == 0) resolved = share;
    // Both sides must be resolved paths: compared as text, a link leading out of the share would
    // still look inside.
    if (!isInside(resolved, share)) throw Exception("Invalid restore path", "the target leaves the share");
    mBase = resolved;
    mPending = join(parts.begin() + static_cast<long>(existing), parts.end());
}

RestoreAnchor::~RestoreAnchor() = default;

// The mapping must belong to the target this anchor was built with: its targetPath is not read,
// since mBase and mPending already stand for it.
std::string RestoreAnchor::relative(const RestorePath::Mapping& mapping) const {
    return joinTwo(mPending, mapping.rowPath);
}

std::unique_ptr<TargetFolder> RestoreAnchor::openFolder(const std::string& rel) const {
    return std::make_unique<TargetFolder>(mBase, rel, true);
}
