#include "common/FileOutputStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Exception.h"
#include "common/FileUtils.h"
#include "common/MsgCode.h"

namespace {

// The size of a run of zeros that becomes a hole: the usual file-system block.
constexpr int kHoleBlock = 4096;
constexpr size_t kFreshFileBuffer = 64 * 1024;

[[noreturn]] void throwWriteFailure(int err) {
    if (err == ENOSPC) throw MsgException(codeValue(MsgCode::NoDiskSpace), "out of space");
    throw Exception("Write failure: not all data written", std::strerror(err));
}

// A whole block of zeros at data (left bytes from there on).
bool isZeroBlock(const char* data, int left) {
    return left >= kHoleBlock && data[0] == 0 && std::memcmp(data, data + 1, kHoleBlock - 1) == 0;
}

}  // namespace

FileOutputStream::FileOutputStream(FILE* file, bool holesForZeros)
    : mFile(file), mClosed(false), mHolesForZeros(holesForZeros) {
    // A small file then goes out in one write, and the C library need not
    // ask the file system for a block size first.
    if (mFile && mHolesForZeros) {
        mBuffer.reset(new char[kFreshFileBuffer]);
        if (setvbuf(mFile, mBuffer.get(), _IOFBF, kFreshFileBuffer) != 0) mBuffer.reset();
    }
}

FileOutputStream::~FileOutputStream() {
    if (!mClosed && mFile) fclose(mFile);
}

void FileOutputStream::write(char* data, int length) {
    if (length <= 0) return;
    if (!mHolesForZeros) {
        if (!FileUtils::writeToFile(mFile, data, static_cast<unsigned long>(length))) throwWriteFailure(errno);
        return;
    }
    // Runs of data go out in one write each, runs of zero blocks in one
    // seek: a write per block made a gigabyte a quarter million calls.
    for (int done = 0; done < length;) {
        const int dataStart = done;
        while (done < length && !isZeroBlock(data + done, length - done))
            done += std::min(kHoleBlock, length - done);
        if (done > dataStart) {
            if (!FileUtils::writeToFile(mFile, data + dataStart, static_cast<unsigned long>(done - dataStart)))
                throwWriteFailure(errno);
            mPosition += done - dataStart;
            mDataEnd = std::max(mDataEnd, mPosition);
        }
        const int zerosStart = done;
        while (done < length && isZeroBlock(data + done, length - done)) done += kHoleBlock;
        if (done > zerosStart) {
            if (fseeko(mFile, done - zerosStart, SEEK_CUR) != 0) throwWriteFailure(errno);
            mPosition += done - zerosStart;
        }
    }
    mEnd = std::max(mEnd, mPosition);
}

void FileOutputStream::close() {
    if (mClosed) return;
    mClosed = true;
    if (!mFile) return;
    if (mHolesForZeros && mEnd > mDataEnd && (fflush(mFile) != 0 || !giveFullLength())) {
        const int error = errno;
        fclose(mFile);
        throwWriteFailure(error);
    }
    if (fclose(mFile) != 0) throwWriteFailure(errno);
}

int FileOutputStream::seekp(long long position) {
    // Chunks mostly come in order: a seek to where the stream is would only
    // cost a flush and a system call.
    if (mHolesForZeros && position == mPosition) return 0;
    if (fseeko(mFile, static_cast<off_t>(position), SEEK_SET) == 0) {
        mPosition = position;
        return 0;
    }
    // A seek writes out what is buffered: a full disk shows here too.
    if (errno == ENOSPC) throwWriteFailure(errno);
    return -1;
}

int FileOutputStream::writezeros(long long, long long, bool) { return -1; }

// Skipped zeros at the end leave the file short until it is given its length.
bool FileOutputStream::giveFullLength() {
    if (ftruncate(fileno(mFile), static_cast<off_t>(mEnd)) != 0) return false;
    mDataEnd = mEnd;
    return true;
}

// Leaves the file complete, so that a time set after it stays.
void FileOutputStream::flush() {
    if (fflush(mFile) != 0) throwWriteFailure(errno);
    if (mHolesForZeros && mEnd > mDataEnd && !giveFullLength()) throwWriteFailure(errno);
}

int FileOutputStream::descriptor() const { return mClosed || !mFile ? -1 : fileno(mFile); }
