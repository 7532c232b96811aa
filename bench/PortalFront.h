#pragma once
// The benchmarks' native portal front: stands between zovra-agent and the
// Python test portal so that a backup's and a restore's figures measure the
// agent, not the portal's Python. It accepts the agent's TLS links under a
// certificate for "portal.test" from the portal's own test CA, opens one
// link to the portal's listener for each, and passes every frame on
// unchanged both ways (sign-in, AAPI requests either way, keep-alives, the
// portal's own transfer requests), except the agent's transfer requests of
// the cloud file system, which its CloudStore answers. On a device's sync
// link it can also take the portal's upload role (SyncUploadRole.h) in
// place of the Python portal's: the uploads then land in its store, and the
// role's requests and the device's replies to them never reach the portal.
// Each link is served on a thread of its own, which counts its CPU seconds.
// Create it before the agent starts; destroy it after the agent stopped (it
// then ends its links).
#include "bench/CloudStore.h"
#include "bench/PortalFrames.h"
#include "bench/StringOutputStream.h"
#include "bench/SyncUploadRole.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestPortal.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace portalfront {

class PortalFront {
public:
    // In front of portal's listener at portalPort.
    PortalFront(TestPortal& portal, int portalPort) : mPortalPort(portalPort) {
        TestCertificates::Server server;
        server.name = "front";
        server.subject = "/O=Zovra Portal/OU=Tests/CN=portal.test";
        server.altNames = "DNS:portal.test";
        portal.certificates().makeServer(server);
        const std::string pem = portal.certificates().pem("front");
        mServerCtx = SSL_CTX_new(TLS_server_method());
        mClientCtx = SSL_CTX_new(TLS_client_method());
        if (!mServerCtx || !mClientCtx || SSL_CTX_use_certificate_chain_file(mServerCtx, pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(mServerCtx, pem.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("front: cannot load " + pem);
        // Tickets the agent never reads would turn its close into a reset.
        SSL_CTX_set_num_tickets(mServerCtx, 0);
        for (SSL_CTX* ctx : {mServerCtx, mClientCtx})
            SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        mListener = listenLoopback(16, &mPort);
        if (pipe2(mWake, O_CLOEXEC) != 0) throw std::runtime_error("front: cannot make its wake pipe");
        mAcceptor = std::thread([this] { accept(); });
    }
    ~PortalFront() {
        const char stop = 1;
        if (write(mWake[1], &stop, 1) != 1) std::terminate();
        mAcceptor.join();
        for (std::thread& link : mLinks) link.join();
        close(mListener);
        close(mWake[0]);
        close(mWake[1]);
        SSL_CTX_free(mServerCtx);
        SSL_CTX_free(mClientCtx);
    }
    PortalFront(const PortalFront&) = delete;
    PortalFront& operator=(const PortalFront&) = delete;

    int port() const { return mPort; }
    CloudStore& store() { return mStore; }

    // Starts the upload role for folders on device's newest open sync link,
    // as the Python portal's "sync_upload" does on its newest sync
    // connection; call once the portal accepted the link's session. The
    // role lives as long as the front. Throws when there is no such link,
    // or when its session did not ask to upload without a reply to each
    // UploadFile, the only kind the role serves.
    SyncUploadRole& startUpload(const std::string& device, const std::vector<uint32_t>& folders) {
        std::lock_guard<std::mutex> guard(mLock);
        LinkState* newest = nullptr;
        for (auto& link : mLinkStates)
            if (link.second.open && link.second.syncDevice == device) newest = &link.second;
        if (!newest) throw std::runtime_error("front: no open sync link of " + device);
        if (!newest->multipleUploads)
            throw std::runtime_error("front: the sync session of " + device + " asked for a reply to each upload");
        mRoles.push_back(std::make_unique<SyncUploadRole>(folders));
        newest->role = mRoles.back().get();
        if (eventfd_write(newest->kick, 1) != 0) throw std::runtime_error("front: cannot wake a link");
        return *mRoles.back();
    }

    // The CPU seconds the front's threads have spent so far.
    double cpuSeconds() {
        std::lock_guard<std::mutex> guard(mLock);
        double total = mEndedCpu;
        for (const auto& thread : mRunning) total += clockSeconds(thread.second);
        return total;
    }

private:
    // One end of a link: a TLS connection on a non-blocking socket.
    struct End {
        int fd = -1;
        SSL* ssl = nullptr;
        ~End() {
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            if (fd >= 0) close(fd);
        }
        // Appends what can be read now; false at the end of the stream.
        bool readSome(std::string& into) {
            char buffer[65536];
            for (;;) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n > 0) {
                    into.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                const int error = SSL_get_error(ssl, n);
                return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            }
        }
        // Sends all of bytes, waiting as the socket needs; false when the peer is gone.
        bool writeAll(std::string& bytes) {
            for (size_t at = 0; at < bytes.size();) {
                const int n = SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
                if (n > 0) {
                    at += static_cast<size_t>(n);
                    continue;
                }
                const int error = SSL_get_error(ssl, n);
                if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
                pollfd wait{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
                if (poll(&wait, 1, -1) < 0 && errno != EINTR) return false;
            }
            bytes.clear();
            return true;
        }
    };

    // An agent's transfer request whose messages are being collected.
    struct Request {
        std::string open;  // its open frame, until it is known whose it is
        bool decided = false;
        bool local = false;
        bool held = false;  // never answered
        std::string message;
    };

    // What other threads learn of a link: whose sync link it is, and the
    // upload role handed to it. Guarded by mLock.
    struct LinkState {
        int kick = -1;  // an eventfd that wakes the link's thread
        bool open = true;
        std::string syncDevice;
        bool multipleUploads = false;
        SyncUploadRole* role = nullptr;
    };

    // The link's thread's own view of its traffic from the agent.
    struct Traffic {
        std::map<int, Request> requests;
        // AAPI requests to a device's address: seq -> the device, and the body so far.
        std::map<int, std::pair<std::string, std::string>> deviceRequests;
        SyncUploadRole* role = nullptr;
    };

    static double clockSeconds(clockid_t clock) {
        timespec now{};
        if (clock_gettime(clock, &now) != 0) return 0;
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

    // Counts the calling thread's CPU seconds while it lives.
    class CpuCount {
    public:
        explicit CpuCount(PortalFront& front) : mFront(front) {
            clockid_t clock;
            if (pthread_getcpuclockid(pthread_self(), &clock) != 0) throw std::runtime_error("no thread clock");
            std::lock_guard<std::mutex> guard(mFront.mLock);
            mFront.mRunning[std::this_thread::get_id()] = clock;
        }
        ~CpuCount() {
            std::lock_guard<std::mutex> guard(mFront.mLock);
            mFront.mEndedCpu += clockSeconds(CLOCK_THREAD_CPUTIME_ID);
            mFront.mRunning.erase(std::this_thread::get_id());
        }

    private:
        PortalFront& mFront;
    };

    void accept() {
        CpuCount count(*this);
        int connection = 0;
        for (;;) {
            pollfd waits[2] = {{mListener, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            if (poll(waits, 2, -1) < 0) continue;
            if (waits[1].revents) return;
            const int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            mLinks.emplace_back([this, fd, id = ++connection] { serve(fd, id); });
        }
    }

    // Relays one link, known to the other threads while it is open.
    void serve(int agentFd, int id) {
        CpuCount count(*this);
        const int kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (kick < 0) {
            close(agentFd);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(mLock);
            mLinkStates[id].kick = kick;
        }
        relay(agentFd, id, kick);
        std::lock_guard<std::mutex> guard(mLock);
        mLinkStates[id].open = false;
        close(kick);
    }

    // Handshakes with the agent and the portal, then passes frames until
    // either side ends the link or the front goes.
    void relay(int agentFd, int id, int kick) {
        End agent, portal;
        agent.fd = agentFd;
        agent.ssl = SSL_new(mServerCtx);
        SSL_set_fd(agent.ssl, agentFd);
        if (SSL_accept(agent.ssl) != 1) return;
        portal.fd = connectLoopback(mPortalPort);
        if (portal.fd < 0) return;
        portal.ssl = SSL_new(mClientCtx);
        SSL_set_fd(portal.ssl, portal.fd);
        SSL_set_tlsext_host_name(portal.ssl, "portal.test");
        if (SSL_connect(portal.ssl) != 1) return;
        for (int fd : {agent.fd, portal.fd}) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        std::string fromAgent, fromPortal, toAgent, toPortal;
        Traffic traffic;
        for (;;) {
            if (!SSL_pending(agent.ssl) && !SSL_pending(portal.ssl)) {
                pollfd waits[4] = {
                    {agent.fd, POLLIN, 0}, {portal.fd, POLLIN, 0}, {mWake[0], POLLIN, 0}, {kick, POLLIN, 0}};
                if (poll(waits, 4, -1) < 0) continue;
                if (waits[2].revents) return;
                eventfd_t kicks;
                if (waits[3].revents && eventfd_read(kick, &kicks) == 0) {
                    std::lock_guard<std::mutex> guard(mLock);
                    traffic.role = mLinkStates[id].role;
                }
            }
            if (!agent.readSome(fromAgent) || !portal.readSome(fromPortal)) return;
            size_t at = 0;
            for (size_t end; (end = frameEnd(fromAgent, at)) != 0; at = end)
                fromAgentFrame(id, fromAgent, at, end, traffic, toAgent, toPortal);
            fromAgent.erase(0, at);
            if (traffic.role) traffic.role->pump(mStore, toAgent);
            at = 0;
            // The portal's frames go on whole, so that the store's replies fall between them.
            for (size_t end; (end = frameEnd(fromPortal, at)) != 0; at = end) {
            }
            toAgent.append(fromPortal, 0, at);
            fromPortal.erase(0, at);
            if (!agent.writeAll(toAgent) || !portal.writeAll(toPortal)) return;
        }
    }

    // The end of the whole frame at offset at of bytes; 0 when it is not all there.
    static size_t frameEnd(const std::string& bytes, size_t at) {
        if (bytes.size() - at < 6) return 0;
        const size_t end = at + 6 + (TLVInputStream::convertToShort(&bytes[at + 4]) & 0xFFFF);
        return end <= bytes.size() ? end : 0;
    }

    // Routes the agent's frame bytes[at, end): the transfer requests of the
    // cloud file system to the store, the replies to the upload role's
    // requests to the role, everything else to the portal.
    void fromAgentFrame(int id, const std::string& bytes, size_t at, size_t end, Traffic& traffic,
                        std::string& toAgent, std::string& toPortal) {
        const int type = TLVInputStream::convertToShort(&bytes[at]) & 0xFFFF;
        const int seq = TLVInputStream::convertToShort(&bytes[at + 2]) & 0xFFFF;
        const size_t length = end - at - 6;
        if (traffic.role && traffic.role->takeReply(type, seq, &bytes[at + 6], length)) return;
        if (type == kAapiRequest || type == kAapiRequestUnvouched || type == kAapiBody)
            noteSession(id, type, seq, bytes.substr(at + 6, length), traffic);
        std::map<int, Request>& requests = traffic.requests;
        if (type == portalframes::kRequestOpen) {
            requests[seq].open.assign(bytes, at, end - at);
            return;
        }
        const auto found = requests.find(seq);
        if (type != portalframes::kRequestData || found == requests.end()) {
            toPortal.append(bytes, at, end - at);
            return;
        }
        Request& request = found->second;
        if (!request.decided) {
            // The message's first byte is its type.
            request.decided = true;
            const int msgType = length > 0 ? static_cast<unsigned char>(bytes[at + 6]) : 0;
            request.local = CloudStore::isCloudMessage(msgType);
            request.held = msgType == CloudStore::kWaitForChanges;
            if (!request.local) toPortal += request.open;
        }
        if (!request.local) {
            toPortal.append(bytes, at, end - at);
            if (length == 0) requests.erase(found);
            return;
        }
        if (request.held) {
            if (length == 0) requests.erase(found);
            return;
        }
        if (length > 0) {
            request.message.append(bytes, at + 6, length);
            return;
        }
        StringOutputStream reply(toAgent);
        portalframes::putReply(reply, seq, mStore.answer(id, seq, request.message));
        requests.erase(found);
    }

    // AAPI frames: a request's header (method, session, address) and its body.
    static constexpr int kAapiRequest = 0;
    static constexpr int kAapiBody = 2;
    static constexpr int kAapiRequestUnvouched = 13;
    static constexpr size_t kSessionBodyLimit = 1 << 16;

    // Marks the link as device's sync link when the agent asks for a sync
    // session on it (a request to its device's address whose body names
    // addNewSessionMultiFolders), as the Python portal tells its links'
    // roles, with whether it asks to upload without a reply to each UploadFile.
    void noteSession(int id, int type, int seq, const std::string& payload, Traffic& traffic) {
        if (type != kAapiBody) {
            traffic.deviceRequests.erase(seq);
            // method, 0, a 16-byte session, the address's length, the address
            if (payload.size() < 20) return;
            const size_t length = TLVInputStream::convertToShort(&payload[18]) & 0xFFFF;
            std::string address = payload.substr(20, length);
            address = address.substr(0, address.find('?'));
            const std::string prefix = "/devices/";
            if (address.rfind(prefix, 0) == 0 && address.find('/', prefix.size()) == std::string::npos)
                traffic.deviceRequests[seq] = {address.substr(prefix.size()), ""};
            return;
        }
        const auto found = traffic.deviceRequests.find(seq);
        if (found == traffic.deviceRequests.end()) return;
        std::string& body = found->second.second;
        if (body.size() + payload.size() > kSessionBodyLimit) {
            traffic.deviceRequests.erase(found);
            return;
        }
        body += payload;
        if (body.find("addNewSessionMultiFolders") == std::string::npos) return;
        std::lock_guard<std::mutex> guard(mLock);
        LinkState& link = mLinkStates[id];
        link.syncDevice = found->second.first;
        link.multipleUploads = body.find("\"supportMultipleUploads\"><val>true<") != std::string::npos;
    }

    CloudStore mStore;
    int mPortalPort;
    int mPort = 0;
    int mListener = -1;
    int mWake[2] = {-1, -1};
    SSL_CTX* mServerCtx = nullptr;
    SSL_CTX* mClientCtx = nullptr;
    std::mutex mLock;
    std::map<std::thread::id, clockid_t> mRunning;
    double mEndedCpu = 0;
    std::map<int, LinkState> mLinkStates;
    std::vector<std::unique_ptr<SyncUploadRole>> mRoles;
    // Only the acceptor's thread adds links; the destructor joins them after it.
    std::list<std::thread> mLinks;
    std::thread mAcceptor;
};

}  // namespace portalfront
