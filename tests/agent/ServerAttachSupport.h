#pragma once
// The server-attach tests' equipment: the test portal child with a portal
// listener ("portal.test", certificate under the test CA) and a NAS
// listener ("nas.test", certificate under a NAS authority of the test's own,
// named through the paths table), service records served by the fake DNS
// as each test chooses, host names from the fake host table, and the KOLP
// default port moved to a listener the test names.
#include "common/Paths.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/NameService.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/libcloudBackup/PortalConnectorFixture.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/DataSetText.h"
#include "tests/support/FakeDNS.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace attachtest {

using datasettest::text;

class ServerAttachFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        sPortal = new TestPortal;
        TestCertificates& certs = sPortal->certificates();
        certs.makeAuthority("nasca", "/C=DE/O=Zovra Tests/CN=Zovra NAS CA");
        TestCertificates::Server nas;
        nas.name = "nas";
        nas.subject = "/CN=nas.test";
        nas.altNames = "DNS:nas.test";
        nas.issuer = "nasca";
        sNasPort = sPortal->listen("nas", certs.makeServer(nas));
        nas.name = "nas-other";
        sNasOtherPem = certs.makeServer(nas);
        sPortalPort = sPortal->listen(TestPortal::Cert::Good);
        sNasAuthority = sPortal->folder() + "/nas-ca.der";
        std::ofstream(sNasAuthority, std::ios::binary) << certs.der("nasca");
        // The system store of the probe and attach links.
        setenv("SSL_CERT_FILE", sPortal->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        delete sPortal;
        sPortal = nullptr;
    }

    void SetUp() override {
        Paths::setOverride(PathId::NasAuthorityCert, sNasAuthority);
        hosts.add("portal.test", "127.0.0.1");
        hosts.add("nas.test", "127.0.0.1");
        hosts.add("probe.test", "127.0.0.1");
        dns = std::make_unique<FakeDNSServer>([this](const fakedns::Bytes& query) {
            std::lock_guard<std::mutex> guard(lock);
            const std::string name = fakedns::questionName(query);
            queried.push_back(name);
            fakedns::Bytes answer;
            auto found = records.find(name);
            const int count = found == records.end() ? 0 : 1;
            if (count) fakedns::srv(answer, found->second.first, found->second.second, 10, 0);
            return std::vector<FakeDNSServer::Datagram>{{fakedns::reply(query, count, answer)}};
        });
        NameService::instance()->setDNSPort(dns->port());
        NAMESVC_update_dns_status(htonl(INADDR_LOOPBACK), 0, 0);
    }
    void TearDown() override {
        dns.reset();
        NAMESVC_term();
    }
    void loadDB() {
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
    }

    // A service record "_<service>._tcp.<name>" pointing at target:port.
    void record(const std::string& service, const std::string& name, const std::string& target, int port) {
        std::lock_guard<std::mutex> guard(lock);
        records["_" + service + "._tcp." + name] = {target, unsigned(port)};
    }
    void nasRecord() { record("KOLP", "nas.test", "nas.test", sNasPort); }
    void portalRecord() { record("zovra", "portal.test", "portal.test", sPortalPort); }
    std::vector<std::string> queries() {
        std::lock_guard<std::mutex> guard(lock);
        return queried;
    }
    // Host names without a service record connect to this listener.
    void defaultPort(int port) { Paths::setOverride(PathId::KolpDefaultPort, std::to_string(port)); }

    DataSet read(const std::string& path) { return database.db->get(path, nullptr, false, false); }
    // Runs the main loop until the portal logged a matching entry.
    static bool logged(const JsonValue::Object& match, int since) {
        return aapitest::pumpUntil([&] { return !sPortal->log(match, since).empty(); }, 120000);
    }

    inline static TestPortal* sPortal = nullptr;
    inline static int sNasPort = 0;
    inline static int sPortalPort = 0;
    inline static std::string sNasAuthority;
    inline static std::string sNasOtherPem;  // another certificate for nas.test, same authority
    TempDir files;
    tasktest::TempDatabase database;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    FakeHosts hosts;
    std::mutex lock;
    std::map<std::string, std::pair<std::string, unsigned>> records;
    std::vector<std::string> queried;
    std::unique_ptr<FakeDNSServer> dns;
};

}  // namespace attachtest
