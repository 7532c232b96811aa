/*
 * Reads and writes files through C-library handles; the path variants get theirs from
 * FSUtils::openFile. Bulk transfers pass through readFromFileWithRC and writeToFile, which carry
 * on after a partial transfer until the length is met or a real error occurs, reads also stopping
 * at the end of the file. readFile grows its vector around the former, and readAll and the string
 * variant build on readFile. Line lookups use fgets with a fixed buffer instead.
 */
#include "common/FileUtils.h"

#include <cerrno>
#include <cstring>

#include "common/FSUtils.h"

namespace {

const int kLineBuffer = 1024;
const unsigned long kReadStep = 1000;

// Closes a handle on scope exit for the path variants.
struct FileCloser {
    FILE* file;
    ~FileCloser() {
        if (file) fclose(file);
    }
};

}  // namespace

int FileUtils::readFromFileWithRC(FILE* file, void* buffer, unsigned long length,
                                  unsigned long& got) {
    got = 0;
    char* at = static_cast<char*>(buffer);
    while (got < length) {
        size_t n = fread(at + got, 1, length - got, file);
        got += n;
        if (got == length || feof(file)) break;
        // An interrupted call leaves the error mark on the handle; it is cleared so that the next
        // round can continue at got. After a real error got still counts what arrived.
        if (ferror(file)) {
            if (errno != EINTR) return 1;
            clearerr(file);
        }
    }
    return 0;
}

bool FileUtils::readFromFile(FILE* file, void* buffer, unsigned long length, unsigned long& got) {
    return readFromFileWithRC(file, buffer, length, got) == 0;
}

bool FileUtils::writeToFile(FILE* file, const void* data, unsigned long length) {
    const char* at = static_cast<const char*>(data);
    unsigned long done = 0;
    while (done < length) {
        size_t n = fwrite(at + done, 1, length - done, file);
        done += n;
        if (done == length) break;
        if (!ferror(file) || errno != EINTR) return false;
        clearerr(file);
    }
    return true;
}

std::string FileUtils::readFirstLine(std::string path) { return readOneLine(path, 1); }

std::string FileUtils::readOneLine(std::string path, int n) {
    FileCloser file{FSUtils::openFile(path, "r", true)};
    if (!file.file) return std::string();
    return readOneLine(file.file, n);
}

std::string FileUtils::readOneLine(FILE* file, int n) {
    char buffer[kLineBuffer];
    for (int i = 1; fgets(buffer, sizeof(buffer), file); ++i) {
        // fgets takes at most 1023 characters, so a line of 2000, end included, counts as two
        // pieces of 1023 and 977. An n below 1 gives the first piece.
        if (i < n) continue;
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    return std::string();
}

std::string FileUtils::readAll(std::string path) {
    std::string text;
    readFile(path, text, true, 0);
    return text;
}

bool FileUtils::readLineByKey(const std::string& path, const std::string& key, std::string& line,
                              int column) {
    FileCloser file{FSUtils::openFile(path, "r", true)};
    if (!file.file || column < 0) return false;
    char buffer[kLineBuffer];
    while (fgets(buffer, sizeof(buffer), file.file)) {
        size_t len = std::strlen(buffer);
        // The text ends before column, so comparing there would look at bytes that are not part of
        // this line.
        if (len < static_cast<size_t>(column)) continue;
        if (std::strncmp(buffer + column, key.c_str(), key.size()) == 0) {
            // The line end is kept here, unlike in readOneLine.
            line.assign(buffer, len);
            return true;
        }
    }
    return false;
}

bool FileUtils::readFile(const std::string& path, std::vector<char>& data, bool text,
                         unsigned long maxSize) {
    data.clear();
    FileCloser file{FSUtils::openFile(path, text ? "rt" : "rb", true)};
    if (!file.file) return false;
    unsigned long target = maxSize != 0 && maxSize < kReadStep ? maxSize : kReadStep;
    for (;;) {
        size_t held = data.size();
        data.resize(target);
        unsigned long got = 0;
        int rc = readFromFileWithRC(file.file, data.data() + held, target - held, got);
        data.resize(held + got);
        if (rc != 0) return false;
        // A short read means the end of the file. With maxSize 2500 the targets run 1000, 2000,
        // 2500; without a limit, a file of exactly 2000 bytes needs a third round that reads
        // nothing.
        if (held + got < target) return true;
        if (maxSize != 0 && target >= maxSize) return true;
        target += kReadStep;
        if (maxSize != 0 && target > maxSize) target = maxSize;
    }
}

bool FileUtils::readFile(const std::string& path, std::string& data, bool text,
                         unsigned long maxSize) {
    std::vector<char> bytes;
    bool ok = readFile(path, bytes, text, maxSize);
    data.assign(bytes.begin(), bytes.end());
    return ok;
}

bool FileUtils::writeFile(const std::string& path, const std::string& data, bool text,
                          bool privateFile) {
    FILE* file = FSUtils::openFile(path, text ? "wt" : "wb", privateFile);
    if (!file) return false;
    if (!writeToFile(file, data.data(), data.size())) {
        // fclose may overwrite errno, and the caller is to see the write's error.
        int saved = errno;
        fclose(file);
        errno = saved;
        return false;
    }
    // Buffered data may go out only here, so a failing fclose counts as a failed write.
    return fclose(file) == 0;
}
