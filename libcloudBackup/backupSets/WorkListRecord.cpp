/*
 * Writes a path and its NUL in a single write, and reads it back byte by byte, so nothing of the
 * next record is consumed.
 */
#include "libcloudBackup/backupSets/WorkListRecord.h"

#include "common/InputStream.h"
#include "common/OutputStream.h"

#include <vector>

void writeWorkListRecord(OutputStream& out, const std::string& path) {
    std::vector<char> bytes(path.begin(), path.end());
    bytes.push_back('\0');
    out.write(bytes.data(), static_cast<int>(bytes.size()));
    out.flush();
}

bool readWorkListRecord(InputStream& in, std::string& path) {
    path.clear();
    char c;
    while (in.read(&c, 1) == 1) {
        if (c == '\0') return true;
        path.push_back(c);
    }
    path.clear();
    return false;
}
