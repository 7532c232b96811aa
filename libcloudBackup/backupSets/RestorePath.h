#pragma once
// Where a restored row lands: the mapping of a cloud row (folder path and
// name) onto a share and a path below the restore target, and the anchor of
// that target on disk. Paths from the portal and from the restore request
// are outside input, so a mapping refuses ".", ".." and NUL components
// instead of joining them, and the anchor keeps every folder it opens below
// the share: the target's existing part is resolved once and must stay
// inside the share, everything below it is opened without following links.
#include <memory>
#include <string>
#include <vector>

class TargetFolder;

class RestorePath {
public:
    enum Result {
        MAPPED,
        // Above the skip path's depth: neither restored nor counted.
        PASSED_OVER,
        // A component that is ".", "..", holds a NUL, or a name with "/".
        REFUSED,
    };

    // The placement of one row: the share, the target's folders below the
    // share (empty for a restore in place) and the row's own part below them.
    struct Mapping {
        std::string share;
        std::string targetPath;
        std::string rowPath;
        // targetPath and rowPath joined; "" for the share's own folder.
        std::string fullPath() const;
    };

    // Components of path split on "/", empty ones dropped.
    static std::vector<std::string> components(const std::string& path);
    // No component is "." or "..", and there is no NUL.
    static bool isSafe(const std::string& path);
    // restoreRoot: "/" (in place) or "share/folders" (a leading "/" allowed);
    // skipPath: the skip path without its "/root".
    static Result map(const std::string& restoreRoot, const std::string& skipPath, const std::string& folderPath,
                      const std::string& name, Mapping& out);
};

// The restore target of one share on disk. Throws Exception when the share
// root cannot be resolved or the target's existing part leaves the share.
class RestoreAnchor {
public:
    RestoreAnchor(const std::string& shareRoot, const std::string& targetPath);
    ~RestoreAnchor();
    RestoreAnchor(const RestoreAnchor&) = delete;
    RestoreAnchor& operator=(const RestoreAnchor&) = delete;

    // The resolved folder every restored path hangs below.
    const std::string& base() const { return mBase; }
    // The target's part that did not exist yet, relative to base ("" if none).
    const std::string& pending() const { return mPending; }
    // A mapped full path (target and row) relative to base.
    std::string relative(const RestorePath::Mapping& mapping) const;
    // The folder of relative path rel below base, made where missing.
    std::unique_ptr<TargetFolder> openFolder(const std::string& rel) const;

private:
    std::string mBase;
    std::string mPending;
};
