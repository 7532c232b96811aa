#pragma once
// Whether a local folder that the portal's template names may be synced:
// the portal decides the path, the daemon runs as root and makes and writes
// the folder, so only a canonical path (absolute, no "." or ".." and no
// empty part, no symbolic link in the part below the root that exists
// already) inside one of the allowed roots (the signed-in user's home, the
// locally set sync root) is taken. A root of "/" or a relative one allows
// nothing. Stateless; any thread.
#include <string>
#include <vector>

class TemplatePathConfinement {
public:
    static bool isAllowed(const std::string& path, const std::vector<std::string>& roots);
    // Absolute, no ".", ".." or empty part, no trailing "/" (except "/").
    static bool isCanonicalText(const std::string& path);
};
