/*
 * Feeds entries to a libarchive writer, whose output comes back through static callbacks that find
 * this object by the client pointer and pass the bytes to the inner stream or standard output. The
 * current entry stays in mEntry until finishFile, the next entry or close releases it. An
 * exception raised inside a callback is parked in mCallbackFailure while libarchive is told that
 * all is well, so write, finishFile and close look there once libarchive returns. close() also
 * frees the archive, which leaves the destructor only the inner stream to delete.
 */
#include "common/TarOutputStream.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/Uptime.h"

TarOutputStream::TarOutputStream(OutputStream* out, bool zip, bool gzip)
    : mOut(out), mArchive(archive_write_new()), mEntry(nullptr), mZip(zip), mClosed(false) {
    // Each step runs only while rc is still ARCHIVE_OK, so a failed allocation or the first
    // refused setting leads to the single error exit below.
    int rc = mArchive ? ARCHIVE_OK : ARCHIVE_FATAL;
    if (rc == ARCHIVE_OK)
        rc = zip ? archive_write_set_format_zip(mArchive)
                 : archive_write_set_format_pax_restricted(mArchive);
    if (rc == ARCHIVE_OK)
        rc = gzip && !zip ? archive_write_add_filter_gzip(mArchive) : archive_write_add_filter_none(mArchive);
    if (rc == ARCHIVE_OK)
        rc = archive_write_open(mArchive, this, openCallback, writeCallback, closeCallback);
    // A constructor that throws gets no destructor call, so both resources are released here. The
    // message is copied first because its text belongs to the archive.
    if (rc != ARCHIVE_OK) {
        std::string error = mArchive && archive_error_string(mArchive)
                                ? archive_error_string(mArchive)
                                : "out of memory";
        if (mArchive) archive_write_free(mArchive);
        delete mOut;
        throw Exception("Failed to create tar output stream. Error: " + error);
    }
}

TarOutputStream::~TarOutputStream() {
    releaseEntry();
    // Only an unclosed archive still needs freeing; that also ends it.
    if (!mClosed) archive_write_free(mArchive);
    // Deleted last, because freeing an unclosed archive can still send bytes through the callbacks
    // into mOut.
    delete mOut;
}

int TarOutputStream::openCallback(archive* a, void*) {
    // -1 means that no value was chosen; 1 keeps libarchive from padding the last block to the
    // full block size.
    if (archive_write_get_bytes_in_last_block(a) == -1) archive_write_set_bytes_in_last_block(a, 1);
    return ARCHIVE_OK;
}

long TarOutputStream::writeCallback(archive*, void* client, const void* buffer, size_t length) {
    auto* self = static_cast<TarOutputStream*>(client);
    // After a failure the archive goes on as if written, never fatal: a
    // zip writer stopped mid-entry leaks its compressor when freed.
    if (self->mCallbackFailure) return static_cast<long>(length);
    try {
        const char* at = static_cast<const char*>(buffer);
        size_t left = length;
        while (left > 0) {
            // The inner stream takes an int length, so 3000000000 bytes go out as 2147483647 and
            // then 852516353.
            int piece = left > INT_MAX ? INT_MAX : static_cast<int>(left);
            if (self->mOut) {
                self->mOut->write(const_cast<char*>(at), piece);
            } else {
                // Standard output may accept only part of a piece; piece then shrinks to the
                // accepted count and the loop sends the rest. An interrupted call is repeated with
                // nothing advanced.
                ssize_t put = ::write(STDOUT_FILENO, at, static_cast<size_t>(piece));
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) throw Exception("Write failure: not all data written");
                piece = static_cast<int>(put);
            }
            at += piece;
            left -= static_cast<size_t>(piece);
        }
        return static_cast<long>(length);
    } catch (...) {
        self->mCallbackFailure = std::current_exception();
        return static_cast<long>(length);
    }
}

int TarOutputStream::closeCallback(archive* a, void* client) {
    auto* self = static_cast<TarOutputStream*>(client);
    // Standard output is left open. After an earlier failure the inner stream is not closed here,
    // so the first exception remains the one reported.
    if (!self->mOut || self->mCallbackFailure) return ARCHIVE_OK;
    try {
        self->mOut->close();
        return ARCHIVE_OK;
    } catch (...) {
        self->mCallbackFailure = std::current_exception();
        archive_set_error(a, EIO, "closing the output stream failed");
        return ARCHIVE_FATAL;
    }
}

void TarOutputStream::releaseEntry() {
    if (mEntry) archive_entry_free(mEntry);
    mEntry = nullptr;
}

void TarOutputStream::rethrowCallbackFailure() {
    if (mCallbackFailure) std::rethrow_exception(mCallbackFailure);
}

void TarOutputStream::throwFailure(const std::string& what) {
    // The kept exception goes first because it holds the real cause, which libarchive's own text
    // cannot show.
    rethrowCallbackFailure();
    const char* error = archive_error_string(mArchive);
    throw Exception(what + (error ? error : "unknown error"));
}

bool TarOutputStream::writeNewFile(std::string& entryName, std::string& path) {
    releaseEntry();
    struct stat st;
    // lstat describes a symbolic link itself rather than its target. Both this and the link lookup
    // come before any call on the archive, so a false answer leaves it ready for another entry.
    if (lstat(path.c_str(), &st) != 0) return false;
    std::string target;
    if (S_ISLNK(st.st_mode) && !FSUtils::readlink(path, target)) return false;
    mEntry = archive_entry_new();
    if (!mEntry) throw Exception("Failed to create archive entry for " + path);
    archive_entry_copy_stat(mEntry, &st);
    // Only regular files are followed by data. A folder's stat size, such as 4096, would announce
    // bytes that never come.
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(mEntry, 0);
    if (S_ISDIR(st.st_mode) && !mZip) entryName += "/";
    if (S_ISLNK(st.st_mode)) archive_entry_copy_symlink(mEntry, target.c_str());
    return writeHeader(entryName);
}

bool TarOutputStream::writeNewEntry(const std::string& entryName, int64_t size) {
    releaseEntry();
    mEntry = archive_entry_new();
    if (!mEntry) throw Exception("Failed to create archive entry for " + entryName);
    archive_entry_set_filetype(mEntry, AE_IFREG);
    archive_entry_set_perm(mEntry, 0644);
    // The header goes out before the data, so the size has to be known in advance.
    archive_entry_set_size(mEntry, size);
    archive_entry_set_mtime(mEntry, rs_calendar_time(), 0);
    return writeHeader(entryName);
}

bool TarOutputStream::writeHeader(const std::string& entryName) {
    archive_entry_copy_pathname(mEntry, entryName.c_str());
    // Marks the name as UTF-8, so its reading does not depend on the process locale.
    archive_entry_update_pathname_utf8(mEntry, entryName.c_str());
    int rc = archive_write_header(mArchive, mEntry);
    if (rc == ARCHIVE_OK) return true;
    const char* error = archive_error_string(mArchive);
    // A warning means that the header was written with some reservation, so the entry stays open
    // for data.
    if (rc == ARCHIVE_WARN) {
        DlogFunc(DLOG_WARNING, "TarOutputStream::writeNewFile: %s: %s", entryName.c_str(),
                 error ? error : "");
        return true;
    }
    // With mEntry null, a finishFile after a refused header does nothing.
    releaseEntry();
    if (rc == ARCHIVE_FATAL) throwFailure("Failed to write archive header of " + entryName + ": ");
    DlogFunc(DLOG_ERROR, "TarOutputStream::writeNewFile: header of %s not written: %s",
             entryName.c_str(), error ? error : "");
    return false;
}

void TarOutputStream::write(char* data, int length) {
    // A negative length would turn into a huge size_t in the cast below.
    if (length <= 0) return;
    la_ssize_t rc = archive_write_data(mArchive, data, static_cast<size_t>(length));
    // Checked even when rc reports success, since writeCallback claims the full length after a
    // failure.
    rethrowCallbackFailure();
    if (rc < 0) throwFailure("Failed to write archive data: ");
}

void TarOutputStream::finishFile() {
    if (!mEntry) return;
    int rc = archive_write_finish_entry(mArchive);
    releaseEntry();
    rethrowCallbackFailure();
    if (rc == ARCHIVE_FATAL) throwFailure("Failed to finish archive entry: ");
}

void TarOutputStream::close() {
    if (mClosed) return;
    // Set before anything can throw, so a second close returns at once and the destructor does not
    // free the archive again.
    mClosed = true;
    releaseEntry();
    int rc = archive_write_close(mArchive);
    std::string error = archive_error_string(mArchive) ? archive_error_string(mArchive) : "";
    archive_write_free(mArchive);
    mArchive = nullptr;
    // Thrown only after the archive is freed, and ahead of libarchive's error, which may be a mere
    // consequence.
    rethrowCallbackFailure();
    if (rc != ARCHIVE_OK) throw Exception("Failed to close archive: " + error);
}
