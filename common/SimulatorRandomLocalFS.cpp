/*
 * Answers a listing with made-up entries instead of reading a disk: list passes the count and size
 * to a new iterator, whose nextImpl refills the same mFile for each entry.
 */
#include "common/SimulatorRandomLocalFS.h"

#include <ctime>

#include "common/StringUtils.h"
#include "common/Uptime.h"

SimulatorRandomLocalFS::SimulatorRandomLocalFS(int files, int sizeKiB)
    : LocalFS("", false), mFiles(files), mSizeKiB(sizeKiB) {}

std::string SimulatorRandomLocalFS::getLocalFSPath() { return std::string(); }

std::string SimulatorRandomLocalFS::getRealLocalFSPath() { return std::string(); }

LocalFilesIterator* SimulatorRandomLocalFS::list(NetworkSharesHandler*, bool) {
    return new SimulatorRandomFilesIterator(mFiles, mSizeKiB);
}

SimulatorRandomLocalFS::SimulatorRandomFilesIterator::SimulatorRandomFilesIterator(int files,
                                                                                   int sizeKiB)
    : mCounter(0), mFiles(files), mSizeKiB(sizeKiB) {}

bool SimulatorRandomLocalFS::SimulatorRandomFilesIterator::nextImpl() {
    // With mFiles 2 the calls give file1, file2, then false; a zero or negative count gives an
    // empty listing.
    if (mCounter >= mFiles) return false;
    ++mCounter;
    mFile.setFile("", "file" + StringUtils::i2s(mCounter), nullptr);
    FSUtils::FileInfo& info = mFile.getInfo();
    // Widened before multiplying: 4194304 KiB becomes 4294967296 bytes, which would overflow an
    // int.
    info.size = static_cast<uint64_t>(mSizeKiB) * 1024;
    info.type = FSUtils::FILE_TYPE;
    info.mode = 0755;
    info.uid = 0;
    info.gid = 0;
    info.writeTime = static_cast<int32_t>(rs_calendar_time());
    return true;
}
