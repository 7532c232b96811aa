/*
 * Ties a requestor to the name service for as long as it exists, with mInService true from
 * resolve() until answer() or cancel().
 */
#include "libagent/NameResRequest.h"

#include "common/Dlog.h"
#include "common/IPAddress.h"
#include "libagent/NameService.h"

NameResRequest::NameResRequest() : mInService(false), mType(DNS_A_REQ) {
    NameService::instance()->registerRequestor(*this);
}

NameResRequest::~NameResRequest() {
    cancel();
    NameService::instance()->unregisterRequestor(*this);
}

void NameResRequest::do_answer(const std::string&, int, sockaddr_storage*) {}

void NameResRequest::do_answer(const std::string&, int, DNSServiceInfo*) {}

void NameResRequest::resolve(const std::string& name, RequestType type) {
    cancel();
    mName = name;
    mType = type;
    mInService = true;
    NameService::instance()->addRequest(*this);
}

void NameResRequest::cancel() {
    if (!mInService) return;
    NameService::instance()->cancelRequest(*this);
    mInService = false;
}

// The name service calls this just before do_answer, so the callback may start a new lookup with
// resolve() without cancelling the one being delivered.
void NameResRequest::answer() {
    ZV_ASSERT(mInService);
    mInService = false;
}

bool NameResRequest::IsValidIP(const std::string& text) {
    return IPAddress(text.c_str(), 0).isValid();
}
