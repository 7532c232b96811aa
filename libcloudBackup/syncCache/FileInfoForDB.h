#pragma once
// One local item as the folder model reads it from disk for the writer's
// insertToFilesTableIfFileUpdated. A plain value; name and path are read
// as the item's FileFullName.
#include "common/FileUniqueId.h"

#include <string>

struct FileInfoForDB {
    std::string name;
    std::string path;
    std::string attr;
    // CloudUtils::calcMD5MetaDataSync of attr (from its fields).
    std::string md5;
    FileUniqueId uniqueId;
    long long modifiedDate = 0;
};
