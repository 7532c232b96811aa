/*
 * Measures a WAL file through stat, rounding down: 2097151 bytes read as 1.
 */
#include "libcloudBackup/syncCache/WalSizeReader.h"

#include <sys/stat.h>

unsigned WalSizeReader::walFileSizeMB(const std::string& walPath) {
    struct stat info {};
    if (stat(walPath.c_str(), &info) != 0) return 0;
    return static_cast<unsigned>(info.st_size / 1048576);
}
