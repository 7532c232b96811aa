#pragma once
// Packs files, links and whole folder trees of the local file system into a
// zip archive written to an OutputStream. Entries come depth first in listing
// order; a folder entry that vanished is skipped, everything else that fails
// aborts addFile with an Exception (the archive keeps what was written).
// One thread.
#include <cstdint>
#include <string>

class File;
class OutputStream;
class TarOutputStream;

class FileZipper {
public:
    // out then belongs to the archive stream.
    explicit FileZipper(OutputStream* out);
    // Closes the archive; close failures are traced, not thrown.
    virtual ~FileZipper();
    FileZipper(const FileZipper&) = delete;
    FileZipper& operator=(const FileZipper&) = delete;

    // Where a listing saw a regular file.
    struct Listed {
        uint64_t dev;
        uint64_t inode;
    };

    // Adds the item at path (a folder with its tree). A regular file larger
    // than maxBytes is left out, nothing of it written: then false, and its
    // size in *size when asked. A file is read no further than the size it
    // had when added, so one that grows meanwhile cannot stretch the read.
    // With listed, anything else now found at path (the file swapped, or a
    // folder above it swapped for a link) throws, nothing of it written.
    bool addFile(std::string& entryName, std::string& path, uint64_t maxBytes = UINT64_MAX,
                 uint64_t* size = nullptr, const Listed* listed = nullptr);
    // A file entry holding text.
    void addText(const std::string& entryName, const std::string& text);
    // Throws "File changed during read" when the file changed while copied,
    // and refuses whatever the path no longer names: another file, a pipe.
    void addFileToStream(File* file);
    void zip_folder(const char* folderPath, std::string entryPrefix);

private:
    TarOutputStream* mStream;
};
