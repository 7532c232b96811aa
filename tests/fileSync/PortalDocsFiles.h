#pragma once
// Files in the test portal's cloud folder "Docs", for the download tests.
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFile.h"
#include "tests/support/TestPortal.h"

#include <string>
#include <vector>

// Stores name with one chunk list per map, each chunk a gzip member when
// compress; the chunk ids the portal made.
inline std::vector<std::string> putDocsFile(TestPortal& portal, int folderId, const std::string& key,
                                            const std::string& name,
                                            const std::vector<std::vector<std::string>>& maps,
                                            bool compress = false) {
    JsonValue::Array jsonMaps;
    for (const auto& chunks : maps) {
        JsonValue::Array jsonChunks;
        for (const std::string& chunk : chunks)
            jsonChunks.push_back(StringUtils::hexEncode(chunk.data(), static_cast<unsigned>(chunk.size())));
        jsonMaps.push_back(jsonChunks);
    }
    const JsonValue answer = portal.command({{"cmd", "cloudfs_put_file"},
                                             {"folder", folderId},
                                             {"key", StringUtils::hexEncode(key.data(), static_cast<unsigned>(key.size()))},
                                             {"path", "Docs"},
                                             {"name", name},
                                             {"attributes", "Size=0\n"},
                                             {"maps", jsonMaps},
                                             {"compress", compress}});
    std::vector<std::string> ids;
    for (const JsonValue& id : answer["chunk_ids"].asArray()) ids.push_back(id.asString());
    return ids;
}

// A 0600 regular file in "Docs" as the portal lists it.
inline CloudFile docsFile(const std::string& name, long long size) {
    CloudFile file;
    file.mPath = "Docs";
    file.mName = name;
    file.mSize = size;
    file.mListedSize = size;
    file.mFileInfo.type = FSUtils::FILE_TYPE;
    file.mFileInfo.mode = 0600;
    file.mFileInfo.writeTime = 1400000000;
    return file;
}
