/*
 * Opens a tunnel through an HTTP proxy on a socket the caller has already connected. The proxy's
 * address comes from an IP literal given to the constructor or from a name lookup whose result is
 * passed to the waiting owner; connect reads that address, so it has to be known first. connect
 * then settles the authentication scheme, if need be with a separate unauthenticated CONNECT on a
 * connection of libcurl's own, and sends the real CONNECT over the caller's descriptor. The socket
 * callbacks keep libcurl from opening, connecting or closing that descriptor.
 */
#include "libagent/Proxy.h"

#include "common/Dlog.h"
#include "common/IPAddress.h"
#include "common/SSLSocket.h"
#include "common/StringUtils.h"
#include "libagent/ProxyOwner.h"
#include "libagent/ProxyTrace.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace {

const long kConnectTimeoutSeconds = 15;
const long kOperationTimeoutSeconds = 60;
// The length of "Proxy-Authenticate", which keeps the memcmp in headerFunction within the line.
const size_t kShortestAuthenticateLine = 18;
// The length of "Proxy-Authenticate: Basic": 18 for the name, 2 for the colon and space, 5 for the
// scheme.
const size_t kShortestBasicLine = 25;

// Has to come before curl_easy_init; both functions that make a handle call it, and call_once lets
// only the first call through.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "host:port", with an IPv6 literal in brackets as URLs need it.
std::string hostPort(const std::string& host, unsigned short port) {
    // "::1" with port 8080 gives "[::1]:8080"; a host that already starts with a bracket is left
    // as it is. The npos test comes first, so front() is not reached for an empty host.
    const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    return (ipv6 ? "[" + host + "]" : host) + ":" + StringUtils::i2s(port);
}

// Shared by the probe and the real CONNECT. CONNECT_ONLY makes perform stop once the tunnel
// stands, without sending a request through it. libcurl copies string options, so the URLs need
// not outlive this call.
void commonSettings(CURL* handle, const std::string& proxyUrl, const std::string& targetUrl) {
    curl_easy_setopt(handle, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole
    // multi-threaded process.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kOperationTimeoutSeconds);
    if (gDLevel == DLOG_DEBUG) {
        // libcurl's own trace would show the credentials; ours masks them.
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, ProxyTrace::curlDebug);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_URL, targetUrl.c_str());
}

// The caller's descriptor stands in for a socket libcurl would open.
curl_socket_t opensocket_override(void* clientp, curlsocktype, curl_sockaddr*) {
    return *static_cast<int*>(clientp);
}

// Makes libcurl skip its own connect() on the descriptor, which is connected to the proxy already.
int sockopt_callback_override(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// The descriptor stays the caller's.
int closesocket_override(void*, curl_socket_t) { return 0; }

// Gives curl_easy_cleanup the void* signature under which the socket is handed its release
// function.
void releaseHandle(void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); }

bool containsNTLMWord(const char* line, size_t length) {
    // The bound leaves room for the character after the word, so line[i + 4] stays inside the
    // data, which libcurl does not null-terminate. In "Proxy-Authenticate: NTLM\r\n" the word is
    // at 20 and the '\r' at 24 counts as the space.
    for (size_t i = 0; i + 4 < length; ++i)
        if (memcmp(line + i, "NTLM", 4) == 0 && std::isspace(static_cast<unsigned char>(line[i + 4])))
            return true;
    return false;
}

bool contains(const char* line, size_t length, const char* word) {
    return std::search(line, line + length, word, word + strlen(word)) != line + length;
}

}  // namespace

Proxy::Proxy(std::string host, unsigned short port, std::string user, std::string password)
    : mHost(std::move(host)),
      mAddress{},
      mHasAddress(false),
      mPort(port),
      mUser(std::move(user)),
      mPassword(std::move(password)),
      mAuthProtocol(PROXY_AUTH_PRIORITY_ASK),
      mOwner(nullptr) {
    // Reads mHost, since the parameter has been moved from. A literal address is taken at once and
    // needs no lookup later.
    IPAddress literal(mHost.c_str(), 0);
    if (literal.isValid()) {
        mAddress = *literal.SockAddr();
        mHasAddress = true;
    }
}

std::string Proxy::getIp() const { return mHasAddress ? IPAddress(mAddress).str() : ""; }

void Proxy::resolveDnsName(ProxyOwner* owner) {
    if (mHasAddress) {
        owner->ProxyDnsResolveDone(true);
        return;
    }
    DlogFunc(DLOG_DEBUG, "resolving proxy name: %s", mHost.c_str());
    // Set before the request goes out, because do_answer finds the owner to tell only through this
    // field.
    mOwner = owner;
    resolve(mHost, DNS_A_REQ);
}

void Proxy::do_answer(const std::string&, int count, sockaddr_storage* addresses) {
    // The owner is taken out of the field before it is called, so it may start a new lookup from
    // its callback without having it cleared here afterwards. Nothing of this object is used after
    // the callback.
    ProxyOwner* owner = mOwner;
    mOwner = nullptr;
    if (count > 0) {
        // Only the first address is kept; the others are not tried if it cannot be reached.
        mAddress = addresses[0];
        mHasAddress = true;
    } else {
        DlogFunc(DLOG_ERROR, "Failed to resolve proxy name: %s", mHost.c_str());
    }
    if (owner) owner->ProxyDnsResolveDone(count > 0);
}

bool Proxy::connect(SSLSocket* socket, const std::string& targetHost, unsigned short targetPort) {
    const std::string targetUrl = hostPort(targetHost, targetPort);
    // getIp() is empty until the address is known, which would leave a proxy URL of just ":port".
    const std::string proxyUrl = hostPort(getIp(), mPort);
    return sendConnect(socket, proxyUrl, targetUrl, getAuthenticationProtocol(proxyUrl, targetUrl));
}

bool Proxy::connect(SSLSocket* socket, const sockaddr_storage* target, unsigned short targetPort) {
    return connect(socket, IPAddress(*target).str(), targetPort);
}

// Without a user name there is nothing to authenticate with, so no probe is made. A configured
// scheme also saves the probe; only ASK costs the extra exchange with the proxy. This never
// returns ASK, which sendConnect would refuse.
ProxyAuthPriority Proxy::getAuthenticationProtocol(const std::string& proxyUrl, const std::string& targetUrl) {
    if (mUser.empty()) return PROXY_AUTH_PRIORITY_NONE;
    if (mAuthProtocol != PROXY_AUTH_PRIORITY_ASK) return mAuthProtocol;
    ProxyAuthPriority offered = negotiateProtocol(proxyUrl, targetUrl);
    if (offered != PROXY_AUTH_PRIORITY_ASK) return offered;
    DlogFunc(DLOG_WARNING,
             "Proxy connect: Proxy authentication scheme not supported. Current supported schemes: NTLM or Basic");
    return PROXY_AUTH_PRIORITY_NONE;
}

ProxyAuthPriority Proxy::negotiateProtocol(const std::string& proxyUrl, const std::string& targetUrl) {
    initCurl();
    CURL* handle = curl_easy_init();
    if (!handle) {
        DlogFunc(DLOG_ERROR, "Proxy negotiateProtocol: could not initialize curl");
        return PROXY_AUTH_PRIORITY_ASK;
    }
    // headerFunction raises this through HEADERDATA. It stays ASK when the proxy sends no
    // Proxy-Authenticate line, and becomes NONE when the lines name only other schemes.
    int scheme = PROXY_AUTH_PRIORITY_ASK;
    commonSettings(handle, proxyUrl, targetUrl);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, headerFunction);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &scheme);
    CURLcode ret = curl_easy_perform(handle);
    // The usual outcome: the proxy refuses an unauthenticated CONNECT.
    ZV_ASSERT(ret == 0);
    curl_easy_cleanup(handle);
    return static_cast<ProxyAuthPriority>(scheme);
}

bool Proxy::sendConnect(SSLSocket* socket, const std::string& proxyUrl, const std::string& targetUrl,
                        ProxyAuthPriority priority) {
    if (priority == PROXY_AUTH_PRIORITY_ASK) {
        DlogFunc(DLOG_ERROR, "Proxy sendConnect: negotiation failed");
        return false;
    }
    initCurl();
    CURL* handle = curl_easy_init();
    if (!handle) {
        DlogFunc(DLOG_ERROR, "Proxy sendConnect: could not initialize curl");
        return false;
    }
    // The open-socket callback gets a pointer to this local, so it must stay in scope while
    // curl_easy_perform runs.
    int fd = socket->getSocket();
    commonSettings(handle, proxyUrl, targetUrl);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, opensocket_override);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &fd);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, sockopt_callback_override);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, closesocket_override);
    // With NONE no credentials are set, and the CONNECT goes out unauthenticated.
    if (priority == PROXY_AUTH_PRIORITY_BASIC || priority == PROXY_AUTH_PRIORITY_NTLM) {
        if (!mUser.empty()) {
            curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, mUser.c_str());
            if (!mPassword.empty()) curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, mPassword.c_str());
        }
        // Exactly one scheme is allowed, so libcurl does not choose another one from the proxy's
        // offer.
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH,
                         priority == PROXY_AUTH_PRIORITY_BASIC ? CURLAUTH_BASIC : CURLAUTH_NTLM);
    }
    CURLcode ret = curl_easy_perform(handle);
    if (ret == CURLE_OK) {
        // The handle is not cleaned up here: the socket now owns it and gets releaseHandle to free
        // it. On failure it is freed below, and closesocket_override leaves the descriptor open
        // for the caller.
        socket->setProxyHandle(handle, releaseHandle);
        return true;
    }
    DlogFunc(DLOG_WARNING, "Proxy send connect failed. error %d: %s", static_cast<int>(ret),
             curl_easy_strerror(ret));
    curl_easy_cleanup(handle);
    return false;
}

// Called by libcurl for each header line. Any return value other than the full length would make
// libcurl abort the transfer, so lines of no interest return it too.
size_t Proxy::headerFunction(char* data, size_t size, size_t count, void* userData) {
    const size_t length = size * count;
    if (length < kShortestAuthenticateLine || !userData ||
        memcmp(data, "Proxy-Authenticate", kShortestAuthenticateLine) != 0)
        return length;
    int scheme = PROXY_AUTH_PRIORITY_NONE;
    if (containsNTLMWord(data, length))
        scheme = PROXY_AUTH_PRIORITY_NTLM;
    else if (length >= kShortestBasicLine && (contains(data, length, "Proxy-Authenticate: Basic") ||
                                              contains(data, length, "Proxy-Authenticate: basic")))
        scheme = PROXY_AUTH_PRIORITY_BASIC;
    // Keeps the strongest scheme whatever the order of the lines: Basic then NTLM goes 0, 2, 3,
    // and a later line with an unsupported scheme (1) leaves it at 3.
    int* kept = static_cast<int*>(userData);
    *kept = std::max(*kept, scheme);
    return length;
}
