#pragma once
// Helpers shared by the file-system tests: shell commands for cross-checks
// with the system tools, and probes for what the scratch file system offers.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace fstest {

// Runs a shell command; answers its standard output, status in *status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
    int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

inline std::string quote(const std::string& path) { return "'" + path + "'"; }

inline bool supportsUserXattrs(const std::string& folder) {
    std::string probe = folder + "/.xattr-probe";
    std::ofstream(probe).put('x');
    bool ok = lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

inline bool isRoot() { return geteuid() == 0; }

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline mode_t modeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace fstest
