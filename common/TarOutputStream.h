#pragma once
// An archive stream over libarchive: a restricted-pax tar (gzip-compressed
// on request) or a zip archive,
// written entry by entry into an inner OutputStream (owned; null means
// standard output). Per entry: writeNewFile, write..., finishFile; then
// close() exactly once before deletion. Failures of the inner stream never
// cross libarchive's C callbacks: the first is kept and thrown again from
// the call that caused it and from every later one. One thread at a time.
#include <cstdint>
#include <exception>
#include <string>

#include "common/OutputStream.h"

struct archive;
struct archive_entry;

class TarOutputStream : public OutputStream {
public:
    // Throws Exception when the archive cannot be opened (out is then deleted).
    // gzip applies to a tar only.
    TarOutputStream(OutputStream* out, bool zip, bool gzip = false);
    ~TarOutputStream() override;
    TarOutputStream(const TarOutputStream&) = delete;
    TarOutputStream& operator=(const TarOutputStream&) = delete;

    // Starts an entry described by the item at path. False (nothing
    // written) when the item cannot be examined or libarchive refuses this
    // one header; throws when the archive itself failed. In tar mode a
    // folder's entryName gets a trailing "/".
    bool writeNewFile(std::string& entryName, std::string& path);
    // Starts a regular file entry of size bytes made in memory (owner may
    // write, all may read, modified now); the same answers as writeNewFile.
    bool writeNewEntry(const std::string& entryName, int64_t size);
    // Appends to the current entry; throws on a write failure.
    void write(char* data, int length) override;
    void finishFile();
    // Writes the end records and closes the inner stream.
    void close() override;

private:
    static int openCallback(archive* a, void* client);
    static long writeCallback(archive* a, void* client, const void* buffer, size_t length);
    static int closeCallback(archive* a, void* client);

    // Names the prepared entry and writes its header.
    bool writeHeader(const std::string& entryName);
    void releaseEntry();
    // Throws what a callback kept, else an Exception with libarchive's text.
    [[noreturn]] void throwFailure(const std::string& what);
    void rethrowCallbackFailure();

    OutputStream* mOut;
    archive* mArchive;
    archive_entry* mEntry;
    bool mZip;
    bool mClosed;
    std::exception_ptr mCallbackFailure;
};
