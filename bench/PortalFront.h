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
// Each link is served on a thread of its own; its chunks are answered by a few checker threads
// shared by the links, since one thread that decrypts a link and also
// checks every chunk's digest would bound the backup. A link's other cloud
// requests wait until its chunks sent before them are stored, and every
// reply reaches the agent in the order of its request. Every thread counts
// its CPU seconds. Create it before the agent starts; destroy it after the
// agent stopped (it then ends its links).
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
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
        for (int i = 0; i < kCheckers; ++i) mCheckers.emplace_back([this] { check(); });
    }
    ~PortalFront() {
        const char stop = 1;
        if (write(mWake[1], &stop, 1) != 1) std::terminate();
        mAcceptor.join();
        for (std::thread& link : mLinks) link.join();
        {
            std::lock_guard<std::mutex> guard(mChecksLock);
            mStopping = true;
        }
        mChecksReady.notify_all();
        for (std::thread& checker : mCheckers) checker.join();
        close(mListener);
        close(mWake[0]);
        close(mWake[1]);
        SSL_CTX_free(mServerCtx);
        SSL_CTX_free(mClientCtx);
    }
    PortalFront(const PortalFront&) = delete;
    PortalFront& operator=(const PortalFront&) = delete;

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

    int port() const { return mPort; }
    CloudStore& store() { return mStore; }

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

    // One link's work in its order: bytes for the agent as they are (the
    // portal's frames), a chunk the checkers check, a cloud request that
    // waits for the chunks before it. The link's thread takes them from the
    // front, so that the store sees the link's requests in their order.
    struct Step {
        enum class Kind { Bytes, Put, Request } kind = Kind::Bytes;
        int seq = 0;
        std::string bytes;  // a Request's message
        bool checked = false;
        CloudStore::CheckedPut put;
    };
    // A link's steps and the checkers' count of its chunks in hand; the
    // checkers signal wake as a chunk is checked.
    struct Outbox {
        std::mutex lock;
        std::condition_variable settled;
        std::deque<Step> steps;
        int checking = 0;
        int wake = -1;
        Outbox() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
            if (wake < 0) throw std::runtime_error("front: cannot make a link's eventfd");
        }
        ~Outbox() { close(wake); }
        Outbox(const Outbox&) = delete;
        Outbox& operator=(const Outbox&) = delete;

        void append(const std::string& bytes, size_t at, size_t length) {
            if (length == 0) return;
            std::lock_guard<std::mutex> guard(lock);
            if (steps.empty() || steps.back().kind != Step::Kind::Bytes) steps.emplace_back();
            steps.back().bytes.append(bytes, at, length);
        }
        void waitUntilChecked() {
            std::unique_lock<std::mutex> guard(lock);
            settled.wait(guard, [this] { return checking == 0; });
        }
    };
    // A chunk for the checkers; step is its place in outbox.
    struct Check {
        Outbox* outbox = nullptr;
        Step* step = nullptr;
        std::string message;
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
        Outbox outbox;
        // The checkers hold pointers into the outbox until they are done.
        struct Settle {
            Outbox& outbox;
            ~Settle() { outbox.waitUntilChecked(); }
        } settle{outbox};
        std::string fromAgent, fromPortal, toAgent, toPortal;
        Traffic traffic;
        for (;;) {
            if (!SSL_pending(agent.ssl) && !SSL_pending(portal.ssl)) {
                pollfd waits[5] = {{agent.fd, POLLIN, 0},
                                   {portal.fd, POLLIN, 0},
                                   {mWake[0], POLLIN, 0},
                                   {outbox.wake, POLLIN, 0},
                                   {kick, POLLIN, 0}};
                if (poll(waits, 5, -1) < 0) continue;
                if (waits[2].revents) return;
                uint64_t woken;
                if (waits[3].revents && read(outbox.wake, &woken, sizeof woken) < 0 && errno != EAGAIN) return;
                eventfd_t kicks;
                if (waits[4].revents && eventfd_read(kick, &kicks) == 0) {
                    std::lock_guard<std::mutex> guard(mLock);
                    traffic.role = mLinkStates[id].role;
                }
            }
            if (!agent.readSome(fromAgent) || !portal.readSome(fromPortal)) return;
            size_t at = 0;
            for (size_t end; (end = frameEnd(fromAgent, at)) != 0; at = end)
                fromAgentFrame(id, fromAgent, at, end, traffic, outbox, toPortal);
            fromAgent.erase(0, at);
            at = 0;
            // The portal's frames go on whole, so that the store's replies fall between them.
            for (size_t end; (end = frameEnd(fromPortal, at)) != 0; at = end) {
            }
            outbox.append(fromPortal, 0, at);
            fromPortal.erase(0, at);
            takeSteps(id, outbox, toAgent);
            // After the steps, so that the role sees the versions they stored.
            if (traffic.role) traffic.role->pump(mStore, toAgent);
            if (!agent.writeAll(toAgent) || !portal.writeAll(toPortal)) return;
        }
    }

    // A checker: checks chunks until the front goes.
    void check() {
        CpuCount count(*this);
        for (;;) {
            Check next;
            {
                std::unique_lock<std::mutex> guard(mChecksLock);
                mChecksReady.wait(guard, [this] { return mStopping || !mChecks.empty(); });
                if (mChecks.empty()) return;
                next = std::move(mChecks.front());
                mChecks.pop_front();
            }
            CloudStore::CheckedPut put = CloudStore::checkPut(next.step->seq, next.message);
            // All under the lock: once checking reaches 0 the link may end
            // and take its outbox with it.
            std::lock_guard<std::mutex> guard(next.outbox->lock);
            next.step->put = std::move(put);
            next.step->checked = true;
            --next.outbox->checking;
            next.outbox->settled.notify_all();
            const uint64_t one = 1;
            if (write(next.outbox->wake, &one, sizeof one) != sizeof one) std::terminate();
        }
    }

    // Hands a link's chunk to the checkers, its step after those before it.
    void checkLater(Outbox& outbox, int seq, std::string message) {
        Step* step;
        {
            std::lock_guard<std::mutex> guard(outbox.lock);
            outbox.steps.emplace_back();
            step = &outbox.steps.back();
            step->kind = Step::Kind::Put;
            step->seq = seq;
            ++outbox.checking;
        }
        {
            std::lock_guard<std::mutex> guard(mChecksLock);
            mChecks.push_back({&outbox, step, std::move(message)});
        }
        mChecksReady.notify_one();
    }

    // Does the link's steps from the first on, up to a chunk still being
    // checked, each one's bytes for the agent appended to toAgent.
    void takeSteps(int id, Outbox& outbox, std::string& toAgent) {
        for (;;) {
            Step step;
            {
                std::lock_guard<std::mutex> guard(outbox.lock);
                if (outbox.steps.empty()) return;
                Step& first = outbox.steps.front();
                if (first.kind == Step::Kind::Put && !first.checked) return;
                step = std::move(first);
                outbox.steps.pop_front();
            }
            StringOutputStream reply(toAgent);
            switch (step.kind) {
                case Step::Kind::Bytes:
                    toAgent += step.bytes;
                    break;
                case Step::Kind::Put:
                    portalframes::putReply(reply, step.seq, mStore.store(step.seq, std::move(step.put)));
                    break;
                case Step::Kind::Request:
                    portalframes::putReply(reply, step.seq, mStore.answer(id, step.seq, step.bytes));
                    break;
            }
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
    void fromAgentFrame(int id, const std::string& bytes, size_t at, size_t end, Traffic& traffic, Outbox& outbox,
                        std::string& toPortal) {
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
        if (CloudStore::isBlockPut(request.message)) {
            checkLater(outbox, seq, std::move(request.message));
        } else {
            std::lock_guard<std::mutex> guard(outbox.lock);
            outbox.steps.emplace_back();
            Step& step = outbox.steps.back();
            step.kind = Step::Kind::Request;
            step.seq = seq;
            step.bytes = std::move(request.message);
        }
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

    // An MD5 digest costs about three times what decrypting the same bytes
    // does: three checkers keep up with one link.
    static constexpr int kCheckers = 3;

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
    std::mutex mChecksLock;
    std::condition_variable mChecksReady;
    std::deque<Check> mChecks;
    bool mStopping = false;
    std::vector<std::thread> mCheckers;
};

}  // namespace portalfront
