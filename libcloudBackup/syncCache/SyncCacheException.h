#pragma once
// A sync cache failure that carries SQLite's primary result code (0 when no
// SQLite call failed), so that an open can tell a damaged file (11, 24, 26),
// which may be deleted and recreated, from a busy or full one, which must
// be kept.
#include "common/Exception.h"

class SyncCacheException : public Exception {
public:
    SyncCacheException(const std::string& message, int rc) : Exception(message), mRc(rc) {}
    SyncCacheException(const std::string& message, int rc, const Exception& cause)
        : Exception(message, cause), mRc(rc) {}
    int rc() const { return mRc; }

    // SQLite's codes for a file that is not a usable database.
    static bool isDamagedFile(int rc) { return rc == 11 || rc == 24 || rc == 26; }
    // The code an exception carries: its own, or 0.
    static int rcOf(const std::exception& e);

private:
    int mRc;
};
