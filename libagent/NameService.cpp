/*
 * Carries a lookup from a requestor on the main thread to the worker and back. addRequest() queues
 * a ReqState, ServiceLoop() marks it Resolving and looks it up with mSync released,
 * answerPending() stores the result in the same entry, and a later IdleHandler() pass moves it to
 * mReady and calls do_answer. updateDNSStatus() is the gate: the worker takes nothing from the
 * queue while mEnabled is false. Service records need a UDP exchange of their own, whose reply
 * getServiceInfo() parses.
 */
#include "libagent/NameService.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/TimeLogger.h"
#include "libagent/TypeName.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

NameService* s_service = nullptr;
std::mutex gServiceCreation;

constexpr int kReplyWaitMs = 3000;

// Callers log before calling this, because close() may change errno.
int closeAndFail(int fd) {
    close(fd);
    return 1;
}

}  // namespace

void NAMESVC_init() {
    const int port = std::atoi(Paths::get(PathId::DnsPort).c_str());
    // atoi gives 0 for text that is not a number, so "abc" and "70000" both fall back to 53, while
    // "5353" is used as it stands.
    NameService::instance()->setDNSPort(port > 0 && port < 65536 ? static_cast<unsigned short>(port) : 53);
}

void NAMESVC_term() { NameService::destroy(); }

void NAMESVC_update_dns_status(rs_in_addr firstServer, rs_in_addr secondServer,
                               rs_in_addr localAddress) {
    NameService::instance()->updateDNSStatus(firstServer, secondServer, localAddress);
}

int NAMESVC_send_and_receive_dns_pkt(DNSPkt& query, DNSPkt& reply) {
    NameService* service = NameService::instance();
    // The reply may overwrite the query: keep what it must echo.
    const uint16_t id = query.header.id;
    // The length counts the header too, so this takes just the bytes that follow it.
    const std::string question(query.data, static_cast<size_t>(query.length - DNS_HEADER_SIZE));

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = service->getLocalAddress();
    // An ephemeral port and a connected socket: only the server's datagrams
    // reach us, and a spoofer must also guess the port.
    int fd = rs_create_and_bind(SOCK_DGRAM, 0, 0, reinterpret_cast<sockaddr*>(&local));
    if (fd < 0) {
        DlogFunc(DLOG_ERROR, "Failed creating DNS socket (%s)", strerror(errno));
        return 1;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = service->getFirstServer();
    server.sin_port = htons(service->getDNSPort());
    if (rs_connect(fd, reinterpret_cast<sockaddr*>(&server)) != 0) {
        DlogFunc(DLOG_ERROR, "Failed connecting DNS socket (%s)", strerror(errno));
        return closeAndFail(fd);
    }
    if (rs_send(fd, &query, static_cast<size_t>(query.length), 0) != query.length) {
        DlogFunc(DLOG_ERROR, "Failed sending DNS packet");
        return closeAndFail(fd);
    }
    // Fixed once before the loop, so ignored datagrams do not prolong the wait: after a stray one
    // at 1000 ms the next poll waits at most 2000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd waiter{fd, POLLIN, 0};
        // Clamped at 0 because a negative timeout would make poll wait without limit.
        int ready = poll(&waiter, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            DlogFunc(DLOG_ERROR, "Poll %s %s", "timeout", "");
            return closeAndFail(fd);
        }
        if (ready < 0) {
            DlogFunc(DLOG_ERROR, "Poll %s %s", "error", strerror(errno));
            return closeAndFail(fd);
        }
        // On a connected UDP socket a port that nobody listens on can show up here as POLLERR,
        // which ends the exchange before the deadline.
        if (waiter.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            const char* what = (waiter.revents & POLLERR)   ? "POLLERR"
                               : (waiter.revents & POLLHUP) ? "POLLHUP"
                                                            : "POLLNVAL";
            DlogFunc(DLOG_ERROR, "Poll retured event %s 0x%x", what, waiter.revents);
            return closeAndFail(fd);
        }
        // When query and reply are the same packet this overwrites the query, so from here on only
        // the saved id and question may be used.
        ssize_t got = recv(fd, &reply, DNS_HEADER_SIZE + sizeof reply.data, 0);
        if (got < 0) {
            DlogFunc(DLOG_ERROR, "Failed receiving DNS packet");
            return closeAndFail(fd);
        }
        // Only the answer to this query counts: same id, same question.
        if (got < static_cast<ssize_t>(DNS_HEADER_SIZE + question.size()) ||
            reply.header.id != id || memcmp(reply.data, question.data(), question.size()) != 0) {
            DlogFunc(DLOG_DEBUG, "DNS: ignoring a datagram that does not answer the query");
            continue;
        }
        reply.length = static_cast<int>(got);
        // Converted only after the match above, because the saved id is in the byte order in which
        // it was sent.
        for (uint16_t* field : {&reply.header.id, &reply.header.flags, &reply.header.qdCount,
                                &reply.header.anCount, &reply.header.nsCount,
                                &reply.header.arCount})
            *field = ntohs(*field);
        close(fd);
        return 0;
    }
}

// Creates the service on first use, and again if called after destroy(). If the constructor
// throws, s_service stays null and the next call tries anew.
NameService* NameService::instance() {
    std::lock_guard<std::mutex> guard(gServiceCreation);
    if (!s_service) s_service = new NameService;
    return s_service;
}

void NameService::destroy() {
    // Deleted outside the lock: the destructor takes the dispatcher's
    // handler locks, under which idle handlers call instance().
    NameService* service;
    {
        std::lock_guard<std::mutex> guard(gServiceCreation);
        service = s_service;
        s_service = nullptr;
    }
    delete service;
}

NameService::NameService()
    : mFirstServer(0),
      mSecondServer(0),
      mLocalAddress(0),
      mDNSPort(53),
      mHostResolver(rs_resolve_name),
      mThread(0),
      mStop(false),
      mEnabled(false),
      mDisabledTicks(0) {
    setInterval(1);
    ServiceDispatcher::instance()->registerIdleHandler(this);
    // Started after the members are initialised, since the worker uses the queue, the flags and
    // mSync at once.
    mThread = BeginThread(threadMain, this, 0);
    if (!mThread) {
        // The destructor does not run for a constructor that throws, so the registration has to be
        // undone here.
        ServiceDispatcher::instance()->unregisterIdleHandler(this);
        throw Exception("Failed to create name service main thread");
    }
}

// Sets mStop under mSync and notifies, so a worker waiting for work wakes and leaves its loop; one
// busy with a lookup sees the flag after that lookup returns. Entries left in either list are
// freed without a callback.
NameService::~NameService() {
    mSync.lock();
    mStop = true;
    mSync.unlockAndNotify();
    CloseThread(mThread);
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
    for (ReqState* s : mQueue) delete s;
    for (ReqState* s : mReady) delete s;
}

void* NameService::threadMain(void* arg) {
    try {
        static_cast<NameService*>(arg)->ServiceLoop();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "NameService::threadMain: Uncaught exception %s", CaughtFailure::current().what().c_str());
    }
    return nullptr;
}

// Call with mSync held. Picks the oldest Queued entry and marks it Resolving, leaving it in the
// queue; with Answered, Queued a, Queued b it returns a. Entries that are answered but not yet
// delivered are why the front may have to be skipped.
NameService::ReqState* NameService::getNextPending() {
    if (mQueue.empty()) return nullptr;
    ReqState* first = mQueue.front();
    if (first->state != ReqState::Queued) {
        auto it = std::find_if(mQueue.begin(), mQueue.end(),
                               [](ReqState* s) { return s->state == ReqState::Queued; });
        if (it == mQueue.end()) return nullptr;
        first = *it;
    }
    first->state = ReqState::Resolving;
    return first;
}

void NameService::ServiceLoop() {
    mSync.lock();
    while (!mStop) {
        ReqState* pending = mEnabled ? getNextPending() : nullptr;
        if (!pending) {
            // The wait has to return with the lock held, because the loop condition and
            // getNextPending() read guarded state next.
            mSync.unlockWaitReadLock();
            continue;
        }
        // The name and type are copied and the answers collected in a local entry, because
        // cancelRequest() may delete the pending one while the lock is released.
        ReqState result;
        result.requestor = nullptr;
        result.name = pending->name;
        result.type = pending->type;
        // Lookups can take seconds, so they run unlocked; otherwise the main thread would stall in
        // addRequest() or the idle handler.
        mSync.unlock();
        if (result.type == NameResRequest::DNS_A_REQ)
            result.count = resolveHost(result.name.c_str(), result.addresses, kMaxAnswers);
        else if (result.type == NameResRequest::DNS_SRV_REQ)
            result.count = resolveSRV(result.name.c_str(), result.services, kMaxAnswers);
        if (gDLevel & DBG_DNS)
            DlogFunc(DLOG_DEBUG, "DNS Thread: queried %s got %d answers", result.name.c_str(),
                     result.count);
        mSync.lock();
        answerPending(pending, result);
    }
    mSync.unlock();
    if (gDLevel & DBG_DNS) DlogFunc(DLOG_DEBUG, "DNS Thread: terminating");
}

// Call with mSync held. The entry may already be deleted, so its address is only compared until it
// is found in the queue. A new request that happens to get the same address is still Queued, so
// the state test keeps it from receiving the old lookup's answer.
void NameService::answerPending(ReqState* state, const ReqState& result) {
    // A lookup cancelled or flushed meanwhile is gone or no longer ours.
    if (std::find(mQueue.begin(), mQueue.end(), state) == mQueue.end() ||
        state->state != ReqState::Resolving)
        return;
    state->state = ReqState::Answered;
    state->count = result.count;
    std::copy(std::begin(result.addresses), std::end(result.addresses), state->addresses);
    std::copy(std::begin(result.services), std::end(result.services), state->services);
}

// Works in two phases: entries move to mReady under mSync, then callbacks run without it, because
// they may call addRequest() or cancelRequest(), which take the lock. With all set, unanswered
// entries are moved too and delivered with their count still 0.
void NameService::callbackAnswers(bool all) {
    mSync.lock();
    for (auto it = mQueue.begin(); it != mQueue.end();) {
        if (all || (*it)->state == ReqState::Answered) {
            mReady.push_back(*it);
            it = mQueue.erase(it);
        } else {
            ++it;
        }
    }
    mSync.unlock();
    // One at a time: a callback may start or cancel other lookups.
    while (!mReady.empty()) {
        ReqState* state = mReady.front();
        // Removed before the callback so that a cancelRequest() made from inside it cannot find
        // this entry and delete it a second time.
        mReady.pop_front();
        NameResRequest* requestor = state->requestor;
        if (gDLevel & DBG_DNS)
            DlogFunc(DLOG_DEBUG, "DNS Idle: answering request for %s got %d answers",
                     state->name.c_str(), state->count);
        // Must come before do_answer: a resolve() from the callback would otherwise try to cancel
        // a lookup that is in neither list any more.
        requestor->answer();
        const bool srv = state->type == NameResRequest::DNS_SRV_REQ;
        char className[128];
        // The class name is looked up before the callback, since the requestor may be destroyed
        // during it.
        TimeLogger timer(srv ? "NameService::callbackAnswers - DNS_SRV_REQ"
                             : "NameService::callbackAnswers - DNS_A_REQ",
                         typeName(typeid(*requestor), className, sizeof className), 10000);
        // The pointer type selects the do_answer overload. The arrays live inside the entry
        // deleted below, so a requestor has to copy what it wants to keep.
        if (srv)
            requestor->do_answer(state->name, state->count, state->services);
        else
            requestor->do_answer(state->name, state->count, state->addresses);
        delete state;
    }
}

void NameService::IdleHandler() {
    mSync.lock();
    if (!mEnabled) ++mDisabledTicks;
    // Tick 30 still waits and tick 31 flushes. The count stays above the limit until the DNS state
    // changes, so a lookup added later in the same outage is answered with nothing on the next
    // tick.
    const bool all = mDisabledTicks > kDisabledTicksBeforeFlush;
    mSync.unlock();
    callbackAnswers(all);
}

void NameService::addRequest(NameResRequest& requestor) {
    if (gDLevel & DBG_DNS)
        DlogFunc(DLOG_DEBUG, "DNS addRequest: request for %s", requestor.getName().c_str());
    auto* state = new ReqState;
    state->requestor = &requestor;
    state->name = requestor.getName();
    state->type = requestor.getType();
    mSync.lock();
    mQueue.push_back(state);
    // While DNS is disabled the worker would take nothing, so waking it is left to
    // updateDNSStatus().
    if (mEnabled)
        mSync.unlockAndNotify();
    else
        mSync.unlock();
}

// Looks in the shared queue first, then in mReady, where an entry can sit while an earlier
// callback of the same pass runs. Deleting an entry that is being resolved is allowed:
// answerPending() no longer finds it and drops the result.
void NameService::cancelRequest(NameResRequest& requestor) {
    if (gDLevel & DBG_DNS)
        DlogFunc(DLOG_DEBUG, "DNS cancelRequest: canceling %s", requestor.getName().c_str());
    auto ofRequestor = [&](ReqState* s) { return s->requestor == &requestor; };
    ReqState* removed = nullptr;
    mSync.lock();
    auto it = std::find_if(mQueue.begin(), mQueue.end(), ofRequestor);
    if (it != mQueue.end()) {
        removed = *it;
        mQueue.erase(it);
    }
    mSync.unlock();
    if (!removed) {
        auto ready = std::find_if(mReady.begin(), mReady.end(), ofRequestor);
        if (ready != mReady.end()) {
            removed = *ready;
            mReady.erase(ready);
        }
    }
    if (!removed) DlogFunc(DLOG_ERROR, "Name Service: attempt to cancel a non existent request");
    delete removed;
}

void NameService::registerRequestor(NameResRequest& requestor) {
    if (std::find(mRequestors.begin(), mRequestors.end(), &requestor) != mRequestors.end()) {
        DlogFunc(DLOG_ERROR, "BUG: Trying to register DNS requestor twice");
        return;
    }
    mRequestors.push_back(&requestor);
}

void NameService::unregisterRequestor(NameResRequest& requestor) {
    auto it = std::find(mRequestors.begin(), mRequestors.end(), &requestor);
    if (it == mRequestors.end()) {
        DlogFunc(DLOG_ERROR, "BUG: Trying to unregister a non-existant DNS requestor");
        return;
    }
    mRequestors.erase(it);
}

// The addresses are stored even when the state does not change, so a switch from one server to
// another applies to later queries without telling the requestors. They are atomics because the
// worker reads them without mSync.
void NameService::updateDNSStatus(rs_in_addr first, rs_in_addr second, rs_in_addr local) {
    mFirstServer = first;
    mSecondServer = second;
    mLocalAddress = local;
    const bool enabled = first != 0 || second != 0;
    if (gDLevel & DBG_DNS)
        DlogFunc(DLOG_DEBUG, "DNS updateDNSStatus: state is %s", enabled ? "enabled" : "disabled");
    mSync.lock();
    const bool changed = enabled != mEnabled;
    mSync.unlock();
    if (!changed) return;
    // Copied: a requestor may be created or destroyed from inside the call.
    std::vector<NameResRequest*> requestors = mRequestors;
    // A requestor destroyed by an earlier callback is no longer registered and is skipped; one
    // created meanwhile is not told in this round.
    for (NameResRequest* r : requestors)
        if (std::find(mRequestors.begin(), mRequestors.end(), r) != mRequestors.end())
            r->dns_state_changed(enabled);
    // The state changes only after the callbacks. Lookups they start when DNS comes back are
    // therefore queued without a wake-up, and the notify below covers them all.
    mSync.lock();
    mEnabled = enabled;
    mDisabledTicks = 0;
    if (enabled)
        mSync.unlockAndNotify();
    else
        mSync.unlock();
}

int NameService::resolveHost(const char* name, sockaddr_storage* addresses, int maximum) {
    return mHostResolver.load()(name, addresses, maximum);
}

int NameService::resolveSRV(const char* name, DNSServiceInfo* services, int maximum) {
    // Shared by all calls, so only one may run at a time; the worker's loop ensures that. It holds
    // the query first and then the reply.
    static DNSPkt packet;
    if (!DNSBuildQuery(&packet, DNS_TYPE_SRV, name)) {
        DlogFunc(DLOG_ERROR, "Failed building DNS SRV query for %s", name);
        return 0;
    }
    if (NAMESVC_send_and_receive_dns_pkt(packet, packet) != 0) return 0;
    return getServiceInfo(&packet, name, services, maximum);
}

// Needs the header counts in host order. SRV records for the name become entries, A records that
// follow them fill in addresses, and targets still without one are resolved at the end.
int NameService::getServiceInfo(DNSPkt* reply, std::string name, DNSServiceInfo* services,
                                int maximum) {
    std::string error;
    char* p = DNSIsResponseToQuery(reply, DNS_TYPE_SRV, name, error);
    if (!p) {
        DlogFunc(DLOG_ERROR, "%s", error.c_str());
        return 0;
    }
    // The sections are walked as one list, as the A records usually sit in the additional one: 2
    // answers, 0 authority and 2 additional records give 4 passes.
    const int records = reply->header.anCount + reply->header.nsCount + reply->header.arCount;
    if (records == 0) return 0;
    // A leading dot is dropped for the comparison, so ".a.b" matches records owned by "a.b", while
    // info.name keeps the name as it was asked for.
    const std::string owner = !name.empty() && name[0] == '.' ? name.substr(1) : name;
    char* start = reinterpret_cast<char*>(reply);
    char* end = start + reply->length;
    int count = 0;
    for (int i = 0; i < records; ++i) {
        DNSResourceRecord record;
        p = DNSParseResourceRecord(p, start, end, record);
        // One record that cannot be parsed discards the entries gathered so far, since the
        // position of the next record is then unknown.
        if (!p) return 0;
        if (record.type == DNS_TYPE_SRV && record.name == owner && count < maximum) {
            DNSServiceInfo& info = services[count++];
            // Clears what the caller's array held before, so that an old address is not taken for
            // a resolved one in the last loop.
            info = DNSServiceInfo();
            info.name = name;
            info.target = record.target;
            info.port = record.port;
            info.priority = record.priority;
            info.weight = record.weight;
        } else if (record.type == DNS_TYPE_A && count > 0) {
            // The address goes to the first entry with this target; another entry with the same
            // target is looked up in the last loop.
            for (int j = 0; j < count; ++j) {
                if (services[j].target != record.name) continue;
                auto* in = reinterpret_cast<sockaddr_in*>(&services[j].address);
                in->sin_family = AF_INET;
                in->sin_addr.s_addr = record.address;
                break;
            }
        }
    }
    for (int i = 0; i < count;) {
        if (services[i].address.ss_family != 0 ||
            resolveHost(services[i].target.c_str(), &services[i].address, 1) == 1) {
            ++i;
            continue;
        }
        // Replaces an unresolvable entry with the last one and checks that index again. With a, b,
        // c and b failing, c moves to index 1 and count becomes 2, so the order of entries may
        // change.
        services[i] = services[--count];
    }
    return count;
}
