#pragma once
// The multipart POST of a local copy into its cloud folder
// ("/Portalia/upload/folders/<uid>;"), sent chunked: four form fields, the
// file part and the closing boundary. The boundary is "+++++" followed by
// random letters, new for every upload, so no file can hold it by chance.
// The file is opened without following a link and must be a regular file.
// Reports (local path, status) once: FT_PERMISSION_DENIED when the portal
// answers rc 3.
#include "agent/reports/FileTransfer.h"

#include <functional>
#include <string>

class Uploader : public FileTransfer {
public:
    using CompleteCallback = std::function<void(const std::string& localPath, FileTransferStatus status)>;

    static constexpr const char* BOUNDARY = "+++++";
    static constexpr size_t READ_BUFFER_SIZE = 16384;

    Uploader(const std::string& localPath, const std::string& fileHref, const std::string& folderUid,
             CompleteCallback completeCb);

    // libcurl's read function: the head, the file's bytes, then the tail.
    static size_t handleUploadWriteData(char* buffer, size_t size, size_t count, void* uploader);

    // The form fields and the file part's header, before the file's bytes.
    void buildUploadMultipart();
    const std::string& multipartHead() const { return mMultipartHead; }
    const std::string& boundary() const { return mBoundary; }

protected:
    void run() override;
    void onComplete() override;

private:
    size_t copyOut(const std::string& text, size_t& sent, char* buffer, size_t n);
    void readAnswer();

    std::string mLocalPath;
    std::string mFileHref;
    std::string mFolderUid;
    std::string mBoundary;
    std::string mMultipartHead;
    std::string mTail;
    size_t mHeadSent = 0;
    size_t mTailSent = 0;
    int mPart = 0;
    char mReadBuffer[READ_BUFFER_SIZE];
    CompleteCallback mCompleteCb;
};
