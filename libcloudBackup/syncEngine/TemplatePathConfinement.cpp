#include "libcloudBackup/syncEngine/TemplatePathConfinement.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace {

// The root itself and its form with symbolic links resolved (when it
// exists); the root is trusted, its links are the machine's.
std::vector<std::string> rootForms(const std::string& root) {
    std::vector<std::string> forms;
    if (!TemplatePathConfinement::isCanonicalText(root) || root == "/") return forms;
    forms.push_back(root);
    std::unique_ptr<char, decltype(&free)> real(realpath(root.c_str(), nullptr), &free);
    if (real && std::string(real.get()) != root && std::string(real.get()) != "/") forms.emplace_back(real.get());
    return forms;
}

// No part after the root's length is a symbolic link; the walk stops at the
// first part that does not exist. Any other failure refuses.
bool noLinkBelow(const std::string& path, size_t rootLength) {
    size_t end = rootLength;
    while (end < path.size()) {
        end = path.find('/', end + 1);
        if (end == std::string::npos) end = path.size();
        struct stat st;
        if (lstat(path.substr(0, end).c_str(), &st) != 0) return errno == ENOENT;
        if (S_ISLNK(st.st_mode)) return false;
        if (!S_ISDIR(st.st_mode) && end < path.size()) return false;
    }
    return true;
}

}  // namespace

bool TemplatePathConfinement::isCanonicalText(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool TemplatePathConfinement::isAllowed(const std::string& path, const std::vector<std::string>& roots) {
    if (!isCanonicalText(path)) return false;
    for (const std::string& root : roots) {
        for (const std::string& form : rootForms(root)) {
            const bool inside = path == form || (path.size() > form.size() && path.compare(0, form.size(), form) == 0 &&
                                                 path[form.size()] == '/');
            if (inside && noLinkBelow(path, form.size())) return true;
        }
    }
    return false;
}
