#pragma once
// The entries a restore did not put in place, counted by the reason the
// failure carried (the system's text for the errno a file-system call gave,
// a full disk among them) and by kind, so that the result a user reads
// names each reason with its count of files and of folders. Restore thread
// only.
#include <map>
#include <string>

class Exception;

class RestoreFailures {
public:
    enum class Entry { File, Folder };
    // Counts one entry under the failure's reason. A file without a known
    // reason is left to the caller's total; a folder is counted all the
    // same, since that total does not tell files from folders.
    void count(const Exception& failure, Entry entry);
    // The end text of a restore that left notRestored entries out, files
    // and folders together: each reason with its counts, most first, then
    // the entries without one.
    std::string text(int notRestored) const;

    // "1 file", "2 files".
    static std::string filesText(int count);
    // "1 folder", "2 folders".
    static std::string foldersText(int count);
    // The reason a failure carries, or "" when it carries none.
    static std::string reasonOf(const Exception& failure);

private:
    struct Entries {
        int files = 0;
        int folders = 0;
    };
    // "3 files and 1 folder", either part left out when it is none.
    static std::string entriesText(const Entries& entries);

    // By reason; the folders without one under "".
    std::map<std::string, Entries> mCounts;
};
