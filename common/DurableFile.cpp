/*
 * Replaces a file through a temporary entry in the same folder and reports a failure as the step
 * plus its errno. The path-based calls split the path, open its folder and hand the descriptor to
 * the calls that work relative to it, so creation, rename and folder sync all concern one folder.
 * The data must be synced before the rename, and the folder after it.
 */
#include "common/DurableFile.h"

#include "common/ScopedFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace {

const char* stepName(DurableFile::Step step) {
    switch (step) {
        case DurableFile::Step::None: return "";
        case DurableFile::Step::Creating: return "creating the temporary file";
        case DurableFile::Step::Writing: return "writing";
        case DurableFile::Step::Owning: return "setting the owner and mode";
        case DurableFile::Step::Syncing: return "syncing";
        case DurableFile::Step::Renaming: return "renaming";
        case DurableFile::Step::SyncingFolder: return "syncing the folder";
    }
    return "";
}

// Reads errno, so it must be called straight after the failing call, before a close or unlink can
// overwrite the value.
DurableFile::Result failure(DurableFile::Step step) { return {step, errno}; }

// Gives "." for "a", "/" for "/a" and "/x" for "/x/a"; the root needs its own case because cutting
// at slash 0 would leave an empty path.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take only part of the buffer, so each round continues at the offset reached: with 4 of
// 10 bytes taken, the next call passes the remaining 6.
bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int syncFd(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// A fresh name that no reader takes for the file: the target's name with a
// random suffix, created exclusively so nothing that exists is reused.
int createTemp(int folderFd, const std::string& name, std::string& temp) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // Only a name collision is worth another try; after 100 of them the -1 still leaves EEXIST in
    // errno for the caller.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random()));
        temp = name + suffix;
        // Mode 0600 keeps other users from opening the file before its final mode is set.
        const int fd = ::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

const char* DurableFile::Result::step() const { return stepName(failed); }

std::string DurableFile::Result::describe() const {
    if (failed == Step::None) return std::string();
    return std::string(step()) + ": " + std::strerror(error);
}

DurableFile::Result DurableFile::write(const std::string& path, const std::string& content, const Options& options) {
    const ScopedFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return failure(Step::Creating);
    return writeAt(folder.get(), nameOf(path), content, options);
}

DurableFile::Result DurableFile::write(const std::string& path, const std::string& content) {
    return write(path, content, Options());
}

DurableFile::Result DurableFile::writeAt(int folderFd, const std::string& name, const std::string& content) {
    return writeAt(folderFd, name, content, Options());
}

DurableFile::Result DurableFile::writeAt(int folderFd, const std::string& name, const std::string& content,
                                         const Options& options) {
    std::string temp;
    const int fd = createTemp(folderFd, name, temp);
    if (fd < 0) return failure(Step::Creating);
    Result result;
    // An id of -1 tells fchown to leave that id alone, so the call is skipped when both are -1.
    // The mode follows the owner because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    const bool chown = options.owner != static_cast<uid_t>(-1) || options.group != static_cast<gid_t>(-1);
    if (!writeAll(fd, content))
        result = failure(Step::Writing);
    else if ((chown && ::fchown(fd, options.owner, options.group) != 0) || ::fchmod(fd, options.mode) != 0)
        result = failure(Step::Owning);
    else if (syncFd(fd) != 0)
        result = failure(Step::Syncing);
    // Some file systems report a lost write only when the file is closed.
    if (::close(fd) != 0 && result) result = failure(Step::Writing);
    // Renaming before the sync and close have succeeded could leave incomplete content under the
    // real name after a crash.
    if (result && ::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) result = failure(Step::Renaming);
    if (!result) {
        ::unlinkat(folderFd, temp.c_str(), 0);
        return result;
    }
    if (syncFd(folderFd) != 0) return failure(Step::SyncingFolder);
    return result;
}

DurableFile::Result DurableFile::replace(const std::string& temp, const std::string& path) {
    const ScopedFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        // Captured before the unlink, which may change errno.
        const Result failed = failure(Step::Creating);
        ::unlink(temp.c_str());
        return failed;
    }
    // Only the last component of temp is passed on and looked up in path's folder: "/x/a.tmp" for
    // "/x/a" becomes the entries "a.tmp" and "a".
    return replaceAt(folder.get(), nameOf(temp), nameOf(path));
}

DurableFile::Result DurableFile::replaceAt(int folderFd, const std::string& temp, const std::string& name) {
    Result result;
    {
        // The caller has closed its descriptor, so the file is opened again; fsync flushes the
        // file's data whichever descriptor wrote it. O_NOFOLLOW makes a symbolic link fail here.
        const ScopedFd fd(::openat(folderFd, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0)
            result = failure(Step::Creating);
        else if (syncFd(fd.get()) != 0)
            result = failure(Step::Syncing);
    }
    if (result && ::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) result = failure(Step::Renaming);
    if (!result) {
        ::unlinkat(folderFd, temp.c_str(), 0);
        return result;
    }
    if (syncFd(folderFd) != 0) return failure(Step::SyncingFolder);
    return result;
}

int DurableFile::syncFolderOf(const std::string& path) {
    const ScopedFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return -1;
    return syncFolder(folder.get());
}

int DurableFile::syncFolder(int folderFd) { return syncFd(folderFd); }
