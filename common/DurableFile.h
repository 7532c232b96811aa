#pragma once
// Writes a whole file so that a crash at any moment leaves either the old
// content or the new one complete: the content goes to a new temporary file
// beside the target, is synced, renamed over the target, and the folder is
// synced so that the rename itself survives. A failure leaves the old file
// as it was and removes the temporary file. Any thread may call; two writers
// of one path must not overlap (the later rename wins). Never throws.
#include <sys/types.h>

#include <string>

class DurableFile {
public:
    enum class Step { None, Creating, Writing, Owning, Syncing, Renaming, SyncingFolder };

    // How a write ended: the first step that failed and its errno.
    struct Result {
        Step failed = Step::None;
        int error = 0;
        explicit operator bool() const { return failed == Step::None; }
        // "renaming"; "" on success.
        const char* step() const;
        // "renaming: No space left on device"; "" on success.
        std::string describe() const;
    };

    struct Options {
        mode_t mode = 0600;  // set exactly, whatever the umask
        uid_t owner = static_cast<uid_t>(-1);  // -1 keeps the writer's
        gid_t group = static_cast<gid_t>(-1);
    };

    static Result write(const std::string& path, const std::string& content, const Options& options);
    static Result write(const std::string& path, const std::string& content);
    // The same below folderFd (an open folder the caller keeps), which pins
    // the folder: no link on the way to it is followed again.
    static Result writeAt(int folderFd, const std::string& name, const std::string& content,
                          const Options& options);
    static Result writeAt(int folderFd, const std::string& name, const std::string& content);
    // Puts a temporary file that the caller wrote and closed in place of
    // path: sync, rename, folder sync. The temporary file must be beside
    // path; it is removed when a step before the rename fails. Only a failed
    // folder sync leaves the new content in place (not yet durable).
    static Result replace(const std::string& temp, const std::string& path);
    // The same for temp and name, both entries of the open folder folderFd.
    static Result replaceAt(int folderFd, const std::string& temp, const std::string& name);
    // Makes a creation, removal or rename in the folder of path durable.
    static int syncFolderOf(const std::string& path);
    // The same for an open folder; 0 or -1 with errno.
    static int syncFolder(int folderFd);
};
