/*
 * Serves the input-stream interface straight from a C-library handle, passing bulk reads through
 * FileUtils so that interrupted calls are retried before a failure becomes an Exception.
 */
#include "common/FileInputStream.h"

#include "common/Exception.h"
#include "common/FileUtils.h"

FileInputStream::FileInputStream(FILE* file) : mFile(file), mClosed(false) {}

FileInputStream::~FileInputStream() {
    if (!mClosed && mFile) fclose(mFile);
}

int FileInputStream::read(char* buffer, int length) {
    if (length <= 0) return 0;
    unsigned long got = 0;
    if (FileUtils::readFromFileWithRC(mFile, buffer, static_cast<unsigned long>(length), got) != 0)
        throw Exception("Failed to read input file");
    return static_cast<int>(got);
}

void FileInputStream::close() {
    if (mClosed) return;
    // Set before fclose, so that neither a second close nor the destructor closes the handle
    // again.
    mClosed = true;
    if (mFile) fclose(mFile);
}

bool FileInputStream::eof() { return feof(mFile) != 0; }

int FileInputStream::seekg(long long position) {
    return fseeko(mFile, static_cast<off_t>(position), SEEK_SET) == 0 ? 0 : -1;
}

char* FileInputStream::gets(char* buffer, int size) { return fgets(buffer, size, mFile); }
