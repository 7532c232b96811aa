#pragma once
// The kinds of exception ranges in a folder's sync knowledge and their names
// in the knowledge texts. The name table is built once and only read, so any
// thread may call these.
#include <cstdint>
#include <map>
#include <string>

class ExceptionsTypes {
public:
    enum ExceptionType : int32_t {
        Temporary = 0,
        Range = 1,
        Portal = 2,
        FileIncomplete = 3,
        OutOfQuota = 4,
        NoStorageNodeAvailable = 5,
        NoDiskSpaceAvailable = 6,
        FileLocked = 7,
        InvalidFileName = 8,
        CaseConflict = 9,
        VersionConflict = 10,
        FileSystemPermission = 11,
        FolderLocked = 12,
        SystemSpecialFile = 13,
        FilePermanentError = 14,
        DownloadQueueException = 15,
    };

    using TypeNames = std::map<int32_t, std::string>;

    // Every type by number, with its name.
    static const TypeNames& allTypes();
    static TypeNames createMap();

    // "UnknownException" (and an error trace) for a number outside the table.
    static std::string toString(int32_t type);
    // Exact, case-sensitive match; Temporary with found false otherwise.
    static ExceptionType fromString(const std::string& name, bool& found);
};
