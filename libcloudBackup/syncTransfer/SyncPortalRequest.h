#pragma once
// The portal's own sync requests as the agent reads them: the fields of
// UploadFile, GetSyncFiles, FileChangeLog and SetStatus, each in the order
// the request carries its tags. A broken message throws Exception; the
// readers keep no state, so any thread may use them.
#include <string>
#include <vector>

class CloudFile;
class TLVInputStream;

class SyncPortalRequest {
public:
    struct FileChangeLog {
        std::string path;
        std::string name;
        std::string word;
        long long size = 0;
    };

    // Tag 235 of the upload side's requests: decimal, anything else 0.
    static long long readFolderId(TLVInputStream* request);
    // UploadFile after its folder: directory, name, GUID and GVSN, and the
    // first-version flag (GUID equal to GVSN).
    static void readUploadFile(TLVInputStream* request, CloudFile& file);
    // GetSyncFiles after its folder: the nested list of folder-relative
    // paths.
    static std::vector<std::string> readSyncFilesPaths(TLVInputStream* request);
    // A listed path split at its last separator; the directory loses a
    // leading separator, a bare name has the empty directory.
    static void splitSyncFilePath(const std::string& path, std::string& dir, std::string& name);
    // FileChangeLog after its folder.
    static FileChangeLog readFileChangeLog(TLVInputStream* request);
    // SetStatus: the folder id (decimal, "0x" hexadecimal or leading-0
    // octal), false for anything else, so that no folder is addressed by it.
    static bool readSetStatusFolder(TLVInputStream* request, long long& folderId);
    // SetStatus: the portal's bits; missing or not a number gives 0.
    static int readSetStatusBits(TLVInputStream* request);
};
