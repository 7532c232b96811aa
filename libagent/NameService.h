#pragma once
// The process-wide name service: one worker thread resolves host names
// (platform resolver, IPv4) and service records (its own DNS query to the
// first name server), and the one-second idle handler delivers the answers
// to their requestors on the main thread. While DNS is unusable lookups
// wait; after more than 30 idle ticks of it they are answered with nothing.
// Main thread: every call but resolveHost/resolveSRV/getServiceInfo, which
// belong to the worker. The queue, flags and tick count are guarded by
// mSync; the ready list and the requestor list are main-thread only.
#include "common/SocketHelpers.h"
#include "common/ThreadSyncPoint.h"
#include "common/Threads.h"
#include "libagent/DNSPkt.h"
#include "libagent/DNSServiceInfo.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/NameResRequest.h"

#include <atomic>
#include <list>
#include <string>
#include <vector>

void NAMESVC_init();
void NAMESVC_term();
void NAMESVC_update_dns_status(rs_in_addr firstServer, rs_in_addr secondServer,
                               rs_in_addr localAddress);
// One exchange with the first name server: 0 when a reply carrying the
// query's id and question arrived within 3 seconds (header in host order),
// 1 otherwise. query and reply may be the same packet.
int NAMESVC_send_and_receive_dns_pkt(DNSPkt& query, DNSPkt& reply);

class NameService : public IdleServiceHandler {
public:
    static constexpr int kMaxAnswers = 10;
    static constexpr int kDisabledTicksBeforeFlush = 30;

    static NameService* instance();
    static void destroy();
    ~NameService() override;

    void IdleHandler() override;

    void addRequest(NameResRequest& requestor);
    void cancelRequest(NameResRequest& requestor);
    void registerRequestor(NameResRequest& requestor);
    void unregisterRequestor(NameResRequest& requestor);
    void updateDNSStatus(rs_in_addr first, rs_in_addr second, rs_in_addr local);

    int resolveHost(const char* name, sockaddr_storage* addresses, int maximum);
    int resolveSRV(const char* name, DNSServiceInfo* services, int maximum);
    int getServiceInfo(DNSPkt* reply, std::string name, DNSServiceInfo* services, int maximum);

    // The platform lookup by default; tests and the fuzzer swap in their own.
    using HostResolver = int (*)(const char* name, sockaddr_storage* addresses, int maximum);
    void setHostResolver(HostResolver resolver) { mHostResolver = resolver; }

    // Name servers listen on 53; tests move it (host order).
    void setDNSPort(unsigned short port) { mDNSPort = port; }
    unsigned short getDNSPort() const { return mDNSPort; }
    rs_in_addr getFirstServer() const { return mFirstServer; }
    rs_in_addr getLocalAddress() const { return mLocalAddress; }

private:
    struct ReqState {
        enum State { Queued = 0, Resolving = 1, Answered = 2 };
        NameResRequest* requestor;
        State state = Queued;
        int count = 0;
        std::string name;
        NameResRequest::RequestType type;
        sockaddr_storage addresses[kMaxAnswers]{};
        DNSServiceInfo services[kMaxAnswers];
    };

    NameService();
    static void* threadMain(void* arg);
    void ServiceLoop();
    ReqState* getNextPending();
    void answerPending(ReqState* state, const ReqState& result);
    void callbackAnswers(bool all);

    std::atomic<rs_in_addr> mFirstServer;
    std::atomic<rs_in_addr> mSecondServer;
    std::atomic<rs_in_addr> mLocalAddress;
    std::atomic<unsigned short> mDNSPort;
    std::atomic<HostResolver> mHostResolver;
    std::vector<NameResRequest*> mRequestors;
    std::list<ReqState*> mQueue;
    std::list<ReqState*> mReady;
    ThreadId mThread;
    ThreadSyncPoint mSync;
    bool mStop;
    bool mEnabled;
    int mDisabledTicks;
};
