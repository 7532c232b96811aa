#pragma once
// The test portal as zovra-agent's portal, reached by name: a fake name
// server that answers "_zovra._tcp.<name>" with the portal listener serving
// that name (and "_KOLP._tcp.<name>" with a NAS listener), the name's
// address sent along, and the name's own address to the platform's look-up
// (under the sanitizers, which cannot use nss_wrapper). It listens at port
// 53 of a loopback address of its own, so that the child's resolv.conf
// (see PrivateResolvConf.h) names it and every look-up of the child stays
// with it. The environment points a child agent
// at it: resolv.conf and ZOVRA_DNS_PORT at the name server, ZOVRA_KOLP_PORT
// at the "portal.test" listener, SSL_CERT_FILE at the test CA and, where
// nss_wrapper works, "portal.test" in NSS_WRAPPER_HOSTS.
//
//   TestPortal portal;
//   AgentPortal link(portal);                  // "portal.test", good certificate
//   AgentProcess agent(temp);
//   agent.usePortal(link);                     // before start()
//   agent.start();
//   agenttest::signIn(client, "alice", "pw");  // tests/support/AgentProcess.h
#include "tests/support/FakeDNS.h"
#include "tests/support/TestPortal.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AgentPortal {
public:
    static constexpr const char* kName = "portal.test";

    // Serves kName from a listener of portal with that certificate.
    explicit AgentPortal(TestPortal& portal, TestPortal::Cert cert = TestPortal::Cert::Good);
    // Serves kName from port: a front that stands before one of portal's listeners.
    AgentPortal(TestPortal& portal, int port);
    AgentPortal(const AgentPortal&) = delete;
    AgentPortal& operator=(const AgentPortal&) = delete;

    // Another name at a listener's port (e.g. from TestPortal::listen).
    void serve(const std::string& name, int port);
    // A NAS at a listener's port: "_KOLP._tcp.<name>" answers with it.
    void serveNas(const std::string& name, int port);
    // The port serving kName.
    int port() const { return mPort; }
    // The variables a child agent needs, after writing its resolv.conf and
    // hosts file (named by them) into folder.
    std::map<std::string, std::string> environment(const std::string& folder) const;

    TestPortal& portal() { return mPortal; }
    // The names asked of the name server so far, in order.
    std::vector<std::string> asked();

private:
    std::vector<FakeDNSServer::Datagram> answer(const fakedns::Bytes& query);

    TestPortal& mPortal;
    int mPort;
    std::mutex mLock;
    std::map<std::string, int> mPorts;
    std::map<std::string, int> mNasPorts;
    std::vector<std::string> mAsked;
    std::unique_ptr<FakeDNSServer> mDNS;
};
