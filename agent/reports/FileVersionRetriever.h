#pragma once
// The WebDAV PROPFIND on a portal file: its eTag and whether it is
// read-only for this device. The answer must use the prefix "d" for the
// DAV: elements and "ns1" for the read-only property; the first d:response
// is the one read. Reports (properties, user data, status) once.
#include "agent/reports/FileTransfer.h"

#include <functional>
#include <string>

// Handed to a version check and back to its callback unchanged.
struct FileVersionUserData {
    enum RequestType { PRE_DOWNLOAD = 0, PRE_UPLOAD = 1, POST_UPLOAD = 2 };
    int requestType = PRE_DOWNLOAD;
    // The folder uid before a download; the local path of the copy otherwise.
    std::string param;
};

struct FileVersionProperties {
    bool isReadOnly = false;
    std::string fileHref;  // the portal path, decoded
    std::string eTag;
};

class FileVersionRetriever : public FileTransfer {
public:
    using CompleteCallback =
        std::function<void(const FileVersionProperties&, const FileVersionUserData&, FileTransferStatus)>;

    static const char* const PROPFIND_BODY;
    static constexpr const char* E_TAG_XML_RESPONSE_PATH = "/d:multistatus/d:response/d:propstat/d:prop/d:getetag";
    static constexpr const char* READONLY_XML_RESPONSE_PATH =
        "/d:multistatus/d:response/d:propstat/d:prop/ns1:readonly";

    FileVersionRetriever(const std::string& fileHref, const FileVersionUserData& userData,
                         CompleteCallback completeCb);

    // The text of the element at the path (names as written, the first
    // element of each name followed); false when the document does not
    // parse or the element is missing.
    static bool getValueFromXMLByPath(const std::string& xml, const std::string& path, std::string& out);

protected:
    void run() override;
    void onComplete() override;

private:
    FileVersionUserData mUserData;
    FileVersionProperties mProperties;
    CompleteCallback mCompleteCb;
};
