/*
 * Copies a zip archive to disk through two libarchive handles, one that reads and one that writes.
 * For each entry unpack passes on the header, then the data blocks, then finishes the entry, and
 * the first result worse than a warning throws. unzipFile wraps that exception in one that carries
 * the caller's description.
 */
#include "agent/UnzipFile.h"

#include "common/Exception.h"
#include "common/StringUtils.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace {

struct ReaderDeleter {
    // Freeing also closes the handle, so a throw at any point in unpack releases both.
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string errorText(archive* a) {
    // The library returns null when it has recorded no error, and a std::string must not be built
    // from null.
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

void unpack(const std::string& zipPath) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) throw Exception("Failed opening archive, out of memory");
    // Only zip is enabled; archives of another format are refused.
    archive_read_support_format_zip(reader.get());
    // Modification times are restored. Permissions are not asked for exactly, so the process umask
    // still applies to the new files.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                       ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                       ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(reader.get(), zipPath.c_str(), 65536) != ARCHIVE_OK)
        throw Exception(StringUtils::formatString(1024, "Failed opening archive, %s",
                                                  errorText(reader.get()).c_str()));
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Result codes fall as severity grows: a warning is -20, a failed entry -25, a fatal error
        // -30. Below ARCHIVE_WARN therefore means a real failure, and warnings pass.
        if (rc < ARCHIVE_WARN)
            throw Exception(StringUtils::formatString(1024, "Failed getting header, %s",
                                                      errorText(reader.get()).c_str()));
        // The path can be null, for instance when it cannot be converted; the name serves only the
        // error messages.
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            throw Exception(StringUtils::formatString(1024, "Failed starting file %s, %s", name.c_str(),
                                                      errorText(writer.get()).c_str()));
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            rc = archive_read_data_block(reader.get(), &block, &size, &offset);
            // The end of data closes just this entry; the outer loop goes on to the next header.
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN)
                throw Exception(StringUtils::formatString(1024, "Failed reading archive, %s",
                                                          errorText(reader.get()).c_str()));
            // The offset travels with the block, so gaps between blocks keep their size in the
            // written file.
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                throw Exception(StringUtils::formatString(1024, "Failed writing file archive, %s",
                                                          errorText(writer.get()).c_str()));
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            throw Exception(StringUtils::formatString(1024, "Failed finishing file %s, %s", name.c_str(),
                                                      errorText(writer.get()).c_str()));
    }
    archive_read_close(reader.get());
    // Checked, unlike the reader's close, because the writer puts off some work, such as directory
    // times, until it closes.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        throw Exception(StringUtils::formatString(1024, "Failed finishing file archive, %s",
                                                  errorText(writer.get()).c_str()));
}

}  // namespace

void unzipFile(const std::string& zipPath, const std::string& description) {
    try {
        unpack(zipPath);
    } catch (const Exception& e) {
        throw Exception(description, e);
    }
}
