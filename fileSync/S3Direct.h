#pragma once
// HTTP transfers of single chunks straight to and from object storage at
// the pre-signed URLs the portal hands out. Only https is allowed, for the
// request and every redirect (http only behind the test switch), the peer
// is verified against the agent's trust store, and a transfer counts only
// with a 2xx answer. Traces name scheme, host and path only: the query of a
// pre-signed URL carries credentials. One thread per object.
#include <curl/curl.h>

#include <string>

class Chunk;

class S3Direct {
public:
    S3Direct() = default;
    virtual ~S3Direct();
    S3Direct(const S3Direct&) = delete;
    S3Direct& operator=(const S3Direct&) = delete;

    // Makes the handle when there is none; true when one exists.
    bool init();
    // PUT of marker 0x01 and the chunk's data; true, or throws Exception.
    bool uploadChunk(Chunk* chunk, int index, const std::string& url);
    // GET of the URL appended to out; true, or throws Exception.
    bool downloadChunk(const std::string& url, std::string& out);

    // Tests only: lets plain http through.
    static void setAllowPlainHttp(bool allow);
    // "scheme://host/path" of a URL, without its query.
    static std::string traceableUrl(const std::string& url);

private:
    // Common options; throws when the URL's scheme is not allowed.
    void prepare(const std::string& url);
    // Throws unless the transfer succeeded with a 2xx status.
    void check(CURLcode rc, const char* label, const std::string& url, size_t size, const char* failure);

    CURL* mCurl = nullptr;
};
