#pragma once
// File operations of the edit-online manager inside its edit folder, where
// the per-file folders stay writable for the user's editor: none of them
// follows a link, and files are used only when they are regular files.
// Stateless; any thread.
#include <ctime>
#include <string>

class EditFolderFiles {
public:
    // A plain file name: not empty, no "/", not "." or "..".
    static bool isPlainName(const std::string& name);
    static bool isRegularFile(const std::string& path);
    static bool isFolder(const std::string& path);
    // The modification time of a regular file, else 0.
    static time_t modificationTime(const std::string& path);
    // 0444 when readOnly, else 0774; false when path is not a regular file.
    static bool setReadOnly(const std::string& path, bool readOnly);
    // Replaces the file with a new one of this process holding data (0644).
    static bool writeOwnFile(const std::string& path, const std::string& data);
    // The content of a regular file owned by this process that no one else
    // may write; false otherwise.
    static bool readOwnFile(const std::string& path, std::string& data);
};
