#pragma once
// A small blocking AAPI client over the local unix socket, for tests and the
// benchmark: one request at a time, the answer's status, content type,
// header lines and body as the server wrote them. Not thread-safe; one
// thread per client.
#include <string>
#include <vector>

struct AAPITestResponse {
    int status = -1;
    int contentType = -1;
    std::vector<std::string> lines;
    std::string body;
};

class AAPITestClient {
public:
    AAPITestClient() = default;
    ~AAPITestClient();
    AAPITestClient(const AAPITestClient&) = delete;
    AAPITestClient& operator=(const AAPITestClient&) = delete;

    // 0, or the errno of the failed connect.
    int connectTo(const std::string& path);
    void disconnect();
    bool connected() const { return mFd >= 0; }

    // Methods: 0 GET, 1 PUT, 2 DELETE, 3 POST. sessionId: 16 bytes or null.
    // False when the connection ended or nothing came within the time.
    bool request(int method, const std::string& uri, const std::string& body, AAPITestResponse& out,
                 const unsigned char* sessionId = nullptr, int timeoutMs = 20000);
    // True once the server closed the connection, within the time.
    bool waitClosed(int timeoutMs);

private:
    bool sendAll(const std::string& bytes);
    // One frame; false on end of stream, error or time-out.
    bool readFrame(unsigned& type, unsigned& seq, std::string& payload, int timeoutMs);
    bool readExact(char* into, size_t size, int timeoutMs);

    int mFd = -1;
    unsigned mSeq = 0;
};
