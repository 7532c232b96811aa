/*
 * Gathers report files by walking directory trees through open descriptors. ListFiles opens the
 * start folder, steps down through below one part at a time and hands the last descriptor to walk,
 * which appends regular files and recurses into subfolders. collectUserHomes works apart from
 * these and yields home paths. A folder that cannot be opened ends the work with an Exception,
 * while the caller's list keeps what it already holds.
 */
#include "agent/reports/SupportReportFiles.h"

#include "common/Exception.h"
#include "common/StringUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};

Exception walkError(const std::string& path) { return Exception("Cannot list " + path + ": " + std::strerror(errno)); }

// A folder below parent, never through a link.
int openFolderAt(int parent, const std::string& name) {
    return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks the folder open at fd (taken); path is its text, relative its
// archive-side path.
void walk(int fd, const std::string& path, const std::string& relative, ReportFileList& list,
          const std::string& prefix) {
    // On success the stream owns fd and closes it; on failure fd is still ours, hence the close
    // below.
    std::unique_ptr<DIR, DirClose> dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        throw walkError(path);
    }
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // An entry that vanished since readdir is skipped. Links are reported as links, so neither
        // branch below takes them.
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            list.push_back(ReportFile{path + "/" + name, prefix + relative + "/" + name, st.st_dev, st.st_ino});
        } else if (S_ISDIR(st.st_mode)) {
            // If the entry became a link after the check above, this open fails and the walk
            // throws.
            const int child = openFolderAt(dirfd(dir.get()), name);
            if (child < 0) throw walkError(path + "/" + name);
            walk(child, path + "/" + name, relative + "/" + name, list, prefix);
        }
    }
}

}  // namespace

void ListFiles(const std::string& folder, ReportFileList& list, const std::string& user, const std::string& prefix,
               const std::string& below) {
    // User "u1" with prefix "logs" gives "Users/u1/logs", and a file d/x below the folder is then
    // named "Users/u1/logs/d/x".
    const std::string fullPrefix = user.empty() ? prefix : "Users/" + user + "/" + prefix;
    // Without O_NOFOLLOW, so folder itself may be a link; only the steps below it refuse one.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw walkError(folder);
    std::string path = folder;
    std::vector<std::string> parts;
    StringUtils::tokenize(below, parts, "/");
    for (const std::string& part : parts) {
        const int next = openFolderAt(fd, part);
        close(fd);
        path += "/" + part;
        if (next < 0) throw walkError(path);
        fd = next;
    }
    walk(fd, path, std::string(), list, fullPrefix);
}

void collectUserHomes(const std::string& root, const std::string& multiUserName, std::vector<std::string>& homes) {
    if (!multiUserName.empty()) {
        const size_t cut = multiUserName.find_last_of("/\\");
        homes.push_back(root + "/" + (cut == std::string::npos ? multiUserName : multiUserName.substr(cut + 1)));
        return;
    }
    std::unique_ptr<DIR, DirClose> dir(opendir(root.c_str()));
    if (!dir) throw walkError(root);
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // Only root makes entries here, so a linked home is one root chose.
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            homes.push_back(root + "/" + name);
    }
}
