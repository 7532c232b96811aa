#pragma once
// The configured HTTP proxy: resolves its own host name through the name
// service and turns a TCP connection to itself into a tunnel to a server
// with an HTTP CONNECT (libcurl on the caller's descriptor, Basic or NTLM
// proxy authentication). The TLS handshake then runs on the same socket.
// Main thread only; connect blocks the loop until the CONNECT is done (15 s
// to reach the proxy, 60 s in all per exchange). Made by ProxyFactory and
// owned by its user; deleting it withdraws a pending name lookup.
#include "libagent/NameResRequest.h"

#include <sys/socket.h>

#include <cstddef>
#include <string>

class ProxyOwner;
class SSLSocket;

// Larger is stronger when the proxy offers several schemes.
enum ProxyAuthPriority {
    PROXY_AUTH_PRIORITY_ASK = 0,
    PROXY_AUTH_PRIORITY_NONE = 1,
    PROXY_AUTH_PRIORITY_BASIC = 2,
    PROXY_AUTH_PRIORITY_NTLM = 3,
};

class Proxy : public NameResRequest {
public:
    Proxy(std::string host, unsigned short port, std::string user, std::string password);

    using NameResRequest::do_answer;
    void do_answer(const std::string& name, int count, sockaddr_storage* addresses) override;
    void dns_state_changed(bool) override {}

    // The port field of the address is not set; pass getPort() with it.
    sockaddr_storage getSocketAddress() const { return mAddress; }
    unsigned short getPort() const { return mPort; }
    std::string getIp() const;
    void setAuthProtocol(ProxyAuthPriority priority) { mAuthProtocol = priority; }

    // Answers the owner at once when the address is known, else after the
    // name service has answered (owner must outlive the lookup or the proxy).
    void resolveDnsName(ProxyOwner* owner);

    // socket must be connected to the proxy. On success the tunnel's
    // libcurl handle belongs to the socket; on failure the socket stays open
    // and the caller's.
    bool connect(SSLSocket* socket, const std::string& targetHost, unsigned short targetPort);
    bool connect(SSLSocket* socket, const sockaddr_storage* target, unsigned short targetPort);

    // The strongest scheme the proxy offers to an unauthenticated CONNECT, 0
    // when it names none.
    static ProxyAuthPriority negotiateProtocol(const std::string& proxyUrl, const std::string& targetUrl);
    bool sendConnect(SSLSocket* socket, const std::string& proxyUrl, const std::string& targetUrl,
                     ProxyAuthPriority priority);
    ProxyAuthPriority getAuthenticationProtocol(const std::string& proxyUrl, const std::string& targetUrl);

    // libcurl's header callback: keeps in *(int*)userData the strongest
    // scheme named by a Proxy-Authenticate line.
    static size_t headerFunction(char* data, size_t size, size_t count, void* userData);

private:
    std::string mHost;
    sockaddr_storage mAddress;
    bool mHasAddress;
    unsigned short mPort;
    std::string mUser;
    std::string mPassword;
    ProxyAuthPriority mAuthProtocol;
    ProxyOwner* mOwner;
};
