/*
 * Answers DNS queries out of two maps, from names to portal ports and from names to NAS ports, and
 * writes the files and variables that lead a child agent to that name server. The maps are read
 * anew at each query, so a name served later is found by the next look-up. The mutex guards the
 * maps and the query log between the test's calls and the server's callback.
 */
#include "tests/support/AgentPortal.h"

#include "tests/support/NssWrapper.h"

#include <fstream>

namespace {

const char kServicePrefix[] = "_zovra._tcp.";
const char kNasServicePrefix[] = "_KOLP._tcp.";

}  // namespace

AgentPortal::AgentPortal(TestPortal& portal, TestPortal::Cert cert) : AgentPortal(portal, portal.listen(cert)) {}

AgentPortal::AgentPortal(TestPortal& portal, int port) : mPortal(portal), mPort(port) {
    serve(kName, mPort);
    // Comes after serve(), so that the first query already finds kName. mDNS is the last member
    // declared and so the first destroyed, ahead of the maps and the lock that its callback uses.
    mDNS = FakeDNSServer::onOwnAddress([this](const fakedns::Bytes& query) { return answer(query); });
}

void AgentPortal::serve(const std::string& name, int port) {
    std::lock_guard<std::mutex> guard(mLock);
    mPorts[name] = port;
}

void AgentPortal::serveNas(const std::string& name, int port) {
    std::lock_guard<std::mutex> guard(mLock);
    mNasPorts[name] = port;
}

std::vector<std::string> AgentPortal::asked() {
    std::lock_guard<std::mutex> guard(mLock);
    return mAsked;
}

std::vector<FakeDNSServer::Datagram> AgentPortal::answer(const fakedns::Bytes& query) {
    const std::string name = fakedns::questionName(query);
    fakedns::Bytes records;
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Logged before any match, so asked() also shows repeated names and names that get no
        // records.
        mAsked.push_back(name);
        // The platform's look-up of a served name, where no hosts file has it.
        if (fakedns::questionType(query) == DNS_TYPE_A && (mPorts.count(name) || mNasPorts.count(name))) {
            fakedns::aRecord(records, name, "127.0.0.1");
            count = 1;
        }
    }
    const std::pair<const char*, std::map<std::string, int>*> services[] = {{kServicePrefix, &mPorts},
                                                                            {kNasServicePrefix, &mNasPorts}};
    for (const auto& service : services) {
        const std::string prefix = service.first;
        // With a NAS "nas1" at port 5000, "_KOLP._tcp.nas1" leaves the host "nas1" and gives an
        // SRV record with port 5000 plus an A record, hence a count of 2. A name that matches
        // nothing is answered with a count of 0.
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string host = name.substr(prefix.size());
        std::lock_guard<std::mutex> guard(mLock);
        const auto found = service.second->find(host);
        if (found != service.second->end()) {
            fakedns::srv(records, host, unsigned(found->second), 10, 0);
            fakedns::aRecord(records, host, "127.0.0.1");
            count = 2;
        }
    }
    return {{fakedns::reply(query, count, records)}};
}

std::map<std::string, std::string> AgentPortal::environment(const std::string& folder) const {
    std::map<std::string, std::string> env = {
        {"ZOVRA_RESOLV_CONF", folder + "/resolv.conf"},
        {"ZOVRA_DNS_PORT", std::to_string(mDNS->port())},  // 53, as in resolv.conf
        {"ZOVRA_KOLP_PORT", std::to_string(mPort)},
        {"SSL_CERT_FILE", mPortal.caFile()},
    };
    std::ofstream(folder + "/resolv.conf") << "nameserver " << mDNS->address() << "\n";
    if (nsswrapper::usable()) {
        std::ofstream hosts(folder + "/hosts");
        hosts << "127.0.0.1 " << kName << "\n";
        // Only the NAS names known by now get into the hosts file, so call serveNas() before
        // environment().
        for (const auto& nas : mNasPorts) hosts << "127.0.0.1 " << nas.first << "\n";
        env["NSS_WRAPPER_HOSTS"] = folder + "/hosts";
    }
    return env;
}
