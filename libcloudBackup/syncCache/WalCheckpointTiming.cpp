/*
 * Measures a WAL file through stat.
 */
#include "libcloudBackup/syncCache/WalCheckpointTiming.h"

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include <sys/stat.h>

void WalCheckpointTiming::sleepSeconds(int seconds) { boost::this_thread::sleep_for(boost::chrono::seconds(seconds)); }

unsigned WalCheckpointTiming::walFileSizeMB(const std::string& walPath) {
    struct stat info {};
    if (stat(walPath.c_str(), &info) != 0) return 0;
    // The division rounds down: 1048575 bytes give 0, the same answer as a failed stat, and
    // 3145728 give 3.
    return static_cast<unsigned>(info.st_size / 1048576);
}
