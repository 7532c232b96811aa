/*
 * Passes writes on to the current file and starts the next numbered one when a write would take it
 * past the limit. The count in mWritten covers the current file alone and starts again at zero
 * with each switch.
 */
#include "common/LimitSizeFileOutputStream.h"

#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"

LimitSizeFileOutputStream::LimitSizeFileOutputStream(const std::string& folder,
                                                     const std::string& name, unsigned limit)
    : mFolder(folder), mName(name), mWritten(0), mLimit(limit), mFileNumber(0) {
    openCurrent();
}

LimitSizeFileOutputStream::~LimitSizeFileOutputStream() = default;

void LimitSizeFileOutputStream::openCurrent() {
    std::string path = mFolder + "/" + mName;
    if (mFileNumber > 0) path += "." + StringUtils::i2s(mFileNumber);
    FILE* file = FSUtils::openFile(path, "wb", false);
    if (!file) throw Exception("Failed to open output file " + path);
    mCurrent.reset(new FileOutputStream(file));
}

void LimitSizeFileOutputStream::write(char* data, int length) {
    if (!mCurrent) throw Exception("Write failure: no output file");
    // With a limit of 100 and 60 bytes written, 40 more still go into this file, while 41 open the
    // next one first.
    if (mWritten + static_cast<unsigned>(length) > mLimit) {
        // Close explicitly so a failure of the finished file is reported.
        std::unique_ptr<FileOutputStream> finished = std::move(mCurrent);
        finished->close();
        ++mFileNumber;
        mWritten = 0;
        openCurrent();
    }
    mCurrent->write(data, length);
    // Counted after the write, so a write that throws adds nothing.
    mWritten += static_cast<unsigned>(length);
}

void LimitSizeFileOutputStream::close() {
    if (mCurrent) mCurrent->close();
}

int LimitSizeFileOutputStream::seekp(long long position) {
    return mCurrent ? mCurrent->seekp(position) : -1;
}
