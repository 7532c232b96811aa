#pragma once
// The GET of a portal file into a local path. The local file is written
// without following a link (a link in its place is removed first); on any
// failure the partial file is removed. Reports (local path, status) once.
#include "agent/reports/FileTransfer.h"

#include <functional>
#include <string>

class Downloader : public FileTransfer {
public:
    using CompleteCallback = std::function<void(const std::string& localPath, FileTransferStatus status)>;

    Downloader(const std::string& fileHref, const std::string& localPath, CompleteCallback completeCb);

protected:
    void run() override;
    void onComplete() override;
    void handleResponse(const char* data, size_t length) override;

private:
    bool openTarget();

    std::string mFileHref;
    std::string mLocalPath;
    CompleteCallback mCompleteCb;
};
