#pragma once
// A portal connector on the real main loop against the test portal child,
// names from the fake DNS and host table, and a recording owner. Shared by
// the connector and management-operation tests.
#include "common/IPAddress.h"
#include "common/Paths.h"
#include "common/SSLCtx.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libaapi/AAPISResponseMap.h"
#include "libagent/ConsumersManager.h"
#include "libagent/NameService.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libmodules/Logger.h"
#include "libmodules/TaskScheduler.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/FakeDNS.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace portallinktest {

// A member of an answer as text, "<null>" where it or the answer is absent.
inline std::string memberText(const DataSet& ds, const char* path) {
    if (ds == DataSet::NullDataSet) return "<null>";
    DataSet found = ds.getPathNoThrow(path);
    return found == DataSet::NullDataSet ? "<null>" : found.value("");
}

inline std::string base64Of(const std::string& bytes) {
    return StringUtils::base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

struct StateReport {
    eKolpConnectStatus state;
    std::string error;
    int failures;
    long nextRetry;
    unsigned uptime;
    std::string address;
    int port;
    std::vector<DNSServiceInfo> servers;
};

class RecordingOwner : public KOLPConnectorCallBack {
public:
    void updateState(sockaddr_storage address, eKolpConnectStatus state, const char* error, int failures,
                     long nextRetry, std::vector<DNSServiceInfo>& servers) override {
        StateReport r{state, error ? error : "", failures, nextRetry, rs_uptime(), "", 0, servers};
        r.address = address.ss_family == 0 ? "" : IPAddress(address).str();
        r.port = address.ss_family == 0 ? 0 : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
        reports.push_back(r);
    }
    std::vector<int> states() const {
        std::vector<int> out;
        for (const StateReport& r : reports) out.push_back(r.state);
        return out;
    }
    int count(eKolpConnectStatus state) const {
        int n = 0;
        for (const StateReport& r : reports) n += r.state == state;
        return n;
    }
    const StateReport* last(eKolpConnectStatus state) const {
        for (auto it = reports.rbegin(); it != reports.rend(); ++it)
            if (it->state == state) return &*it;
        return nullptr;
    }
    std::vector<StateReport> reports;
};

struct SrvRecord {
    unsigned port;
    unsigned priority;
    unsigned weight;
};

class PortalConnectorFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        sPortal = new TestPortal;
    }
    static void TearDownTestSuite() {
        delete sPortal;
        sPortal = nullptr;
    }
    void SetUp() override {
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
        hosts.add("portal.test", "127.0.0.1");
        ctx.enableClientCertVerifyPolicy();
        ctx.loadTrustedCAs(sPortal->caFile().c_str());
        aapitest::addEchoRoutes(map);
    }
    void TearDown() override {
        connector.reset();
        dns.reset();
        NAMESVC_term();
        // Records such as a late keep-alive create the event log on this
        // test's database; its writer must end before the database goes,
        // and so must the server events' registry a sync run raised.
        delete Logger::mInstance.load();
        ConsumersManager::resetInstance();
        // The scheduler and the task registry bind to the database of their
        // first use: the next test's database gets its own.
        TaskScheduler::resetInstance();
    }
    // Service records for "._zovra._tcp.portal.test", each naming portal.test.
    void serveRecords(std::vector<SrvRecord> records) {
        {
            std::lock_guard<std::mutex> guard(lock);
            srvRecords = std::move(records);
        }
        if (dns) return;
        dns = std::make_unique<FakeDNSServer>([this](const fakedns::Bytes& query) {
            std::lock_guard<std::mutex> guard(lock);
            queried.push_back(fakedns::questionName(query));
            fakedns::Bytes answer;
            int count = 0;
            if (fakedns::questionName(query) == "_zovra._tcp.portal.test") {
                for (const SrvRecord& r : srvRecords) fakedns::srv(answer, "portal.test", r.port, r.priority, r.weight);
                count = static_cast<int>(srvRecords.size());
            }
            return std::vector<FakeDNSServer::Datagram>{{fakedns::reply(query, count, answer)}};
        });
        NameService::instance()->setDNSPort(dns->port());
        NAMESVC_update_dns_status(htonl(INADDR_LOOPBACK), 0, 0);
    }
    // Gives the portal an account of `device` (alice, "secret") and serves
    // its address; returns the services settings that sign the device in,
    // for the caller to complete and store.
    DataSet signInSettings(const std::string& device, TestPortal::Account account = {}) {
        account.user = "alice";
        account.device = device;
        account.secret = "secret";
        sPortal->account(account);
        serveRecords({{unsigned(sPortal->listen(TestPortal::Cert::Good)), 10, 0}});
        DataSet services = database.db->get("/defaults/ServicesSettings/", nullptr, false, false);
        services.setAttribute("serverName", DataSet("portal.test"));
        services.setAttribute("user", DataSet("alice"));
        services.setAttribute("sharedSecret", DataSet("secret"));
        services.setAttribute("deviceName", DataSet(device.c_str()));
        return services;
    }
    KOLPConnector& make(const std::string& server, int transientInterval = 30, int keepAlive = 0,
                        AAPISResponseMap* served = nullptr) {
        KOLPLinkPolicy policy = KOLPLinkPolicy::management(0, transientInterval);
        policy.keepAliveInterval = keepAlive;
        KOLPConnectorCollaborators link;
        link.db = database.db;
        link.ctx = &ctx;
        link.callback = &owner;
        link.servedMap = served ? served : &map;
        connector = std::make_unique<KOLPConnector>(server, policy, link);
        return *connector;
    }
    bool waitFor(eKolpConnectStatus state, int count = 1) {
        return aapitest::pumpUntil([&] { return owner.count(state) >= count; }, 120000);
    }
    bool waitForFailure() {
        return aapitest::pumpUntil([&] { return !owner.reports.empty() && owner.reports.back().state >= eKolpWaitingRetry; },
                                   120000);
    }
    std::vector<std::string> queries() {
        std::lock_guard<std::mutex> guard(lock);
        return queried;
    }

    inline static TestPortal* sPortal = nullptr;
    TempDir files;
    tasktest::TempDatabase database;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    FakeHosts hosts;
    std::mutex lock;
    std::vector<SrvRecord> srvRecords;
    std::vector<std::string> queried;
    std::unique_ptr<FakeDNSServer> dns;
    SSLCtx ctx{eSSLv23ClientMethod};
    AAPISResponseMap map;
    RecordingOwner owner;
    std::unique_ptr<KOLPConnector> connector;
};

}  // namespace portallinktest
