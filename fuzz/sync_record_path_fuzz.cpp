// The record check of the download decisions over random folder paths and
// names from the portal, with the local item then reached on a fixed synced
// folder that holds links out of it. An accepted record names only plain
// components, its joined path stays inside the root, and no item found
// through it lies outside the root.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string gRoot;
struct stat gSecret;

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts(1);
    for (char c : path) {
        if (c == '/')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// The joined path's depth below the root never drops under 0 and every
// component is a plain name.
bool staysInside(const std::string& relative) {
    int depth = 0;
    for (const std::string& part : components(relative)) {
        if (part.empty() || part == "." || part.find('\0') != std::string::npos) return false;
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/zovra-sync-record-path-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    const std::string base(pattern);
    gRoot = base + "/root";
    mkdir(gRoot.c_str(), 0755);
    mkdir((gRoot + "/a").c_str(), 0755);
    mkdir((gRoot + "/a/b").c_str(), 0755);
    mkdir((base + "/outside").c_str(), 0755);
    FILE* secret = fopen((base + "/outside/secret").c_str(), "w");
    if (!secret) abort();
    fclose(secret);
    if (stat((base + "/outside/secret").c_str(), &gSecret) != 0) abort();
    symlink("../outside", (gRoot + "/up").c_str());
    symlink("../../../outside", (gRoot + "/a/b/back").c_str());
    symlink((base + "/outside/secret").c_str(), (gRoot + "/a/secret").c_str());
    return 0;
}

// The first byte: bit 0 marks a deletion. Then the folder path, a NUL byte
// as separator, and the name (which may hold further NUL bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool deletion = (data[0] & 1) != 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t separator = rest.find('\0');
    const std::string path = rest.substr(0, separator);
    const std::string name = separator == std::string::npos ? std::string() : rest.substr(separator + 1);
    if (!CloudSyncDownloadTask::isSafeRecordPath(path, name, deletion)) return 0;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) abort();
    if (name == "." || name == "..") abort();
    if (name.empty() && !deletion) abort();
    const std::string relative = path.empty() ? name : name.empty() ? path : path + "/" + name;
    if (!relative.empty() && !staysInside(relative)) abort();
    struct stat info;
    if (SyncFolderOps::stat(gRoot, relative, info)) {
        if (info.st_dev == gSecret.st_dev && info.st_ino == gSecret.st_ino) abort();
        if (!relative.empty() && S_ISDIR(info.st_mode)) {
            // A folder reached through the record is one of the root's own.
            struct stat outside;
            if (stat((gRoot + "/../outside").c_str(), &outside) == 0 && info.st_ino == outside.st_ino &&
                info.st_dev == outside.st_dev)
                abort();
        }
    }
    return 0;
}
