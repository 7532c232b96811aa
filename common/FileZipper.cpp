/*
 * Turns local items into archive entries on one TarOutputStream. addFile looks the item up through
 * a LocalFS on its parent folder, applies the identity and size checks, and only then writes the
 * entry header. Regular data follows through addFileToStream, while a folder's content goes
 * through zip_folder, which calls itself for subfolders. An entry that was begun is ended with
 * finishFile before the next one starts; an exception during the copy leaves it unfinished. The
 * destructor closes the archive.
 */
#include "common/FileZipper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/File.h"
#include "common/FileInputStream.h"
#include "common/LocalFS.h"
#include "common/StringUtils.h"
#include "common/TarOutputStream.h"

namespace {
const int kCopyPiece = 65536;
}

FileZipper::FileZipper(OutputStream* out) : mStream(new TarOutputStream(out, true)) {}

FileZipper::~FileZipper() {
    try {
        // An Exception must not leave the destructor, as that would end the program.
        mStream->close();
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "Exception on FileZipper close %s", e.getFullText().c_str());
    }
    delete mStream;
}

bool FileZipper::addFile(std::string& entryName, std::string& path, uint64_t maxBytes, uint64_t* size,
                         const Listed* listed) {
    std::vector<std::string> parts;
    StringUtils::tokenize(path, parts, "/\\");
    if (parts.empty()) return true;
    const std::string& name = parts.back();
    // Splits off the parent folder: "/a/b.txt" has 8 characters and the name 5, so cut goes from 3
    // to 2 and leaves "/a". For "/b" and "b" nothing is left, which becomes "/" and "."
    // respectively.
    size_t cut = path.size() - name.size();
    if (cut > 0) --cut;
    std::string folder = path.substr(0, cut);
    if (folder.empty()) folder = path[0] == '/' ? "/" : ".";
    LocalFS fs(folder, true);
    File file(name, &fs);
    const FSUtils::FileInfo& info = file.getInfo();
    // Comes before writeNewFile, so that a mismatch leaves no trace in the archive.
    if (listed && (info.type != FSUtils::FILE_TYPE || static_cast<uint64_t>(info.dev) != listed->dev ||
                   info.inode != listed->inode))
        throw Exception("File changed since it was listed: " + path);
    if (size) *size = info.size;
    // The limit itself still fits: with maxBytes 100 a file of 100 bytes is added and one of 101
    // is refused. Folders and links are not measured against it.
    if (file.getInfo().type == FSUtils::FILE_TYPE && file.getInfo().size > maxBytes) return false;
    if (!mStream->writeNewFile(entryName, path)) return true;
    if (file.getInfo().type == FSUtils::NO_INFO) {
        DlogFunc(DLOG_ERROR, "zipFiles: no such file %s", path.c_str());
        mStream->finishFile();
    } else if (file.getInfo().type == FSUtils::DIR_TYPE) {
        // The folder's own entry ends before its children begin theirs on the same stream.
        mStream->finishFile();
        zip_folder(path.c_str(), entryName);
    } else {
        addFileToStream(&file);
        mStream->finishFile();
    }
    return true;
}

void FileZipper::addText(const std::string& entryName, const std::string& text) {
    // The size is announced with the header, ahead of the data. When the entry is refused, neither
    // data nor finishFile may follow.
    if (!mStream->writeNewEntry(entryName, static_cast<int64_t>(text.size()))) return;
    mStream->write(const_cast<char*>(text.data()), static_cast<int>(text.size()));
    mStream->finishFile();
}

void FileZipper::zip_folder(const char* folderPath, std::string entryPrefix) {
    LocalFS fs(folderPath, true);
    std::unique_ptr<LocalFilesIterator> entries(fs.list(nullptr, false));
    while (entries->nextImpl()) {
        File file = entries->getFile();
        std::string fullPath = fs.getLocalFSPath() + "/" + file.getRelFileName();
        std::string entryName = entryPrefix + "/" + file.getRelFileName();
        // When a folder's entry is refused, its whole tree is skipped with it.
        if (!mStream->writeNewFile(entryName, fullPath)) continue;
        if (file.getInfo().type == FSUtils::NO_INFO) {
            // Gone between listing and header: only this entry is lost.
            DlogFunc(DLOG_ERROR, "zipFiles: no such file %s", fullPath.c_str());
            mStream->finishFile();
        } else if (file.getInfo().type == FSUtils::DIR_TYPE) {
            mStream->finishFile();
            zip_folder(fullPath.c_str(), entryName);
        } else {
            addFileToStream(&file);
            mStream->finishFile();
        }
    }
}

void FileZipper::addFileToStream(File* file) {
    std::string root = file->getFileSystem() ? file->getFileSystem()->getLocalFSPath() : "";
    std::string path = root + "/" + file->getRelFileName();
    int32_t writeTime = file->getInfo().writeTime;
    // libarchive stores a link's target itself when it writes the header
    // (the zip writer as the entry's data); more data would corrupt it.
    if (file->getInfo().type == FSUtils::LINK_TYPE) return;
    // A file swapped for a link after it was listed is not followed, one
    // swapped for a pipe is not waited on, and one found through a folder
    // swapped for a link is not the file that was looked at.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // fstat examines the open descriptor, not the path, so the file that is checked is the one
    // that is read, even if the path is swapped meanwhile.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<int64_t>(st.st_dev) != file->getInfo().dev || st.st_ino != file->getInfo().inode) {
        if (fd >= 0) close(fd);
        throw Exception("Failed to open file " + path);
    }
    // On success the handle takes over fd, and the stream below takes over the handle; until then
    // fd has to be closed by hand.
    FILE* handle = fdopen(fd, "rb");
    if (!handle) {
        close(fd);
        throw Exception("Failed to open file " + path);
    }
    std::unique_ptr<InputStream> in(new FileInputStream(handle));
    try {
        std::vector<char> piece(kCopyPiece);
        // Counts down from the recorded size: 150000 bytes go out as pieces of 65536, 65536 and
        // 18928. A file that ends sooner stops the loop early.
        uint64_t left = file->getInfo().size;
        while (left > 0) {
            const int got = in->read(piece.data(), static_cast<int>(std::min<uint64_t>(left, kCopyPiece)));
            if (got < 1) break;
            mStream->write(piece.data(), got);
            left -= static_cast<uint64_t>(got);
        }
    } catch (const Exception& e) {
        in.reset();
        throw Exception(e);
    }
    in.reset();
    FSUtils::FileInfo now;
    // Looks the path up again after the copy and compares with the write time noted before it. A
    // file that vanished meanwhile fails in the same way; the data already written stays in the
    // archive.
    if (!FSUtils::getFileInfo(path.c_str(), now, false, false) || now.writeTime != writeTime)
        throw Exception("File changed during read");
}
