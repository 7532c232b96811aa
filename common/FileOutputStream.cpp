#include "common/FileOutputStream.h"

#include <cerrno>

#include "common/Exception.h"
#include "common/FileUtils.h"

namespace {

[[noreturn]] void throwWriteFailure(int err) {
    if (err == ENOSPC) throw MsgException(kOutOfSpaceCode, "out of space");
    throw Exception("Write failure: not all data written");
}

}  // namespace

FileOutputStream::FileOutputStream(FILE* file) : mFile(file), mClosed(false) {}

FileOutputStream::~FileOutputStream() {
    if (!mClosed && mFile) fclose(mFile);
}

void FileOutputStream::write(char* data, int length) {
    if (length <= 0) return;
    if (!FileUtils::writeToFile(mFile, data, static_cast<unsigned long>(length)))
        throwWriteFailure(errno);
}

void FileOutputStream::close() {
    if (mClosed) return;
    mClosed = true;
    if (mFile && fclose(mFile) != 0) throwWriteFailure(errno);
}

int FileOutputStream::seekp(long long position) {
    return fseeko(mFile, static_cast<off_t>(position), SEEK_SET) == 0 ? 0 : -1;
}

int FileOutputStream::writezeros(long long, long long, bool) { return -1; }

void FileOutputStream::flush() {
    if (fflush(mFile) != 0) throwWriteFailure(errno);
}
