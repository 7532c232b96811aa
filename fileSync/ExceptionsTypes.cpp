/*
 * Translates exception types to names and back through one shared table. toString looks up the
 * number as a key, while fromString scans the names, so names must stay distinct for the two to
 * agree.
 */
#include "fileSync/ExceptionsTypes.h"

#include "common/Dlog.h"

const ExceptionsTypes::TypeNames& ExceptionsTypes::allTypes() {
    // C++ builds a function-local static once, on first use, even when several threads arrive
    // together.
    static const TypeNames names = createMap();
    return names;
}

ExceptionsTypes::TypeNames ExceptionsTypes::createMap() {
    // A new type needs a row here, or neither direction will know it.
    return {{Temporary, "Temporary"},
            {Range, "Range"},
            {Portal, "Portal"},
            {FileIncomplete, "FileIncomplete"},
            {OutOfQuota, "OutOfQuota"},
            {NoStorageNodeAvailable, "NoStorageNodeAvailable"},
            {NoDiskSpaceAvailable, "NoDiskSpaceAvailable"},
            {FileLocked, "FileLocked"},
            {InvalidFileName, "InvalidFileName"},
            {CaseConflict, "CaseConflict"},
            {VersionConflict, "VersionConflict"},
            {FileSystemPermission, "FileSystemPermission"},
            {FolderLocked, "FolderLocked"},
            {SystemSpecialFile, "SystemSpecialFile"},
            {FilePermanentError, "FilePermanentError"},
            {DownloadQueueException, "DownloadQueueException"}};
}

std::string ExceptionsTypes::toString(int32_t type) {
    const TypeNames& names = allTypes();
    auto it = names.find(type);
    if (it != names.end()) return it->second;
    DlogFunc(DLOG_ERROR, "ExceptionType %d not found in allTypes map", type);
    // This text is not in the table, so fromString cannot turn it back into a type.
    return "UnknownException";
}

ExceptionsTypes::ExceptionType ExceptionsTypes::fromString(const std::string& name, bool& found) {
    for (const auto& entry : allTypes()) {
        if (entry.second == name) {
            found = true;
            return static_cast<ExceptionType>(entry.first);
        }
    }
    found = false;
    return Temporary;
}
