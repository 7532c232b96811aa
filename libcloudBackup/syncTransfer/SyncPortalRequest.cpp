/*
 * Turns the tags of the portal's sync requests into plain values for the agent. The stream is
 * consumed as it is read, so the folder id must be taken first and the matching reader called
 * after it, with the reads inside each reader kept in their order. Number parsing falls back to 0
 * or false instead of throwing.
 */
#include "libcloudBackup/syncTransfer/SyncPortalRequest.h"

#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/TLVInputStream.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kTagStatusBits = 233;
constexpr int kTagFileSize = 210;

// value starts at 0, which stays the answer when s2i64 stores nothing.
long long toNumber(const std::string& text) {
    long long value = 0;
    StringUtils::s2i64(text, value);
    return value;
}

}  // namespace

long long SyncPortalRequest::readFolderId(TLVInputStream* request) {
    return toNumber(request->readTag(CloudFS::TAG_FOLDER_ID, false));
}

void SyncPortalRequest::readUploadFile(TLVInputStream* request, CloudFile& file) {
    file.mPath = request->readTag(CloudFS::TAG_PATH, false);
    file.mName = request->readTag(CloudFS::TAG_NAME, false);
    const FileGuidGvsn stamps = FileGuidGvsn::readTags(*request);
    file.mGuid = stamps.guid;
    file.mGvsn = stamps.gvsn;
    file.mIsNew = file.mGuid == file.mGvsn;
}

std::vector<std::string> SyncPortalRequest::readSyncFilesPaths(TLVInputStream* request) {
    std::unique_ptr<InputStream> list(request->readMsg(CloudFS::TAG_FOLDER_PATHS, false));
    if (!list) throw Exception("Failed to dirs list stream");
    // The cast relies on readMsg handing out a TLVInputStream; list keeps ownership, so paths must
    // not be used after it. An empty list gives an empty vector.
    auto* paths = static_cast<TLVInputStream*>(list.get());
    std::vector<std::string> wanted;
    while (!paths->eof()) wanted.push_back(paths->readTag(CloudFS::TAG_PATH, false));
    paths->close();
    return wanted;
}

// With "/" as separator, "/docs/a.txt" is cut into "/docs" and "a.txt", and the directory then
// becomes "docs". dir must not be the same string as path, because it is cleared before path is
// read.
void SyncPortalRequest::splitSyncFilePath(const std::string& path, std::string& dir, std::string& name) {
    dir.clear();
    name = path;
    const size_t slash = path.rfind(CLOUD_DIR_SEP);
    if (slash != std::string::npos) {
        dir = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (!dir.empty() && dir[0] == CLOUD_DIR_SEP[0]) dir.erase(0, 1);
}

SyncPortalRequest::FileChangeLog SyncPortalRequest::readFileChangeLog(TLVInputStream* request) {
    FileChangeLog log;
    log.path = request->readTag(CloudFS::TAG_PATH, false);
    log.name = request->readTag(CloudFS::TAG_NAME, false);
    log.word = request->readTag(CloudFS::TAG_DATA, false);
    log.size = toNumber(request->readTag(kTagFileSize, false));
    return log;
}

bool SyncPortalRequest::readSetStatusFolder(TLVInputStream* request, long long& folderId) {
    const std::string text = request->readTag(CloudFS::TAG_FOLDER_ID, false);
    if (text.empty()) return false;
    // strtoll sets errno only on failure, so an old value has to be cleared for the range check to
    // mean anything.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    // Rejects a number out of range, text without digits and trailing characters such as "12x";
    // folderId is then left untouched.
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    folderId = value;
    return true;
}

int SyncPortalRequest::readSetStatusBits(TLVInputStream* request) {
    const std::string text = request->readTag(kTagStatusBits, false);
    errno = 0;
    char* end = nullptr;
    // Base 10 here, unlike the folder id: "010" is 10 as bits but 8 as a folder id.
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || end == text.c_str() || *end != '\0') return 0;
    return static_cast<int>(value);
}
