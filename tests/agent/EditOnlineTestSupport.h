#pragma once
// Edit-online tests: the agent's database (real schema) with the portal's
// settings in /config/services and a working folder, the test portal's web
// application trusted through SSL_CERT_FILE, and a way to wait for a
// transfer's report.
#include "AgentTestSupport.h"

#include "agent/reports/FileTransfer.h"
#include "common/Password.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PortalWebApp.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/support/TestPortal.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

namespace editonline {

constexpr const char* kUid = "dev-42";
// Form-special characters that must reach the portal unchanged.
constexpr const char* kSecret = "s&cret+1 =%x";

// Runs the main loop until done holds, moving the clock by seconds once the
// loop runs: its ticks (and so the timers) follow the clock only while it runs.
inline bool runLoopAfterAdvance(FakeClock& clock, long seconds, const std::function<bool()>& done,
                                std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    bool moved = false;
    return runLoopUntil(
        [&] {
            if (!moved) {
                clock.advance(seconds);
                moved = true;
                return false;
            }
            return done();
        },
        limit);
}

// Collects one report of a transfer from its thread.
template <class T>
class Report {
public:
    void set(const T& value) {
        std::lock_guard<std::mutex> guard(mLock);
        mValue = value;
        mDone = true;
        ++mCount;
        mChanged.notify_all();
    }
    // The report; fails the test when none came within the bound.
    T wait() {
        std::unique_lock<std::mutex> guard(mLock);
        bool done = mChanged.wait_for(guard, std::chrono::seconds(120), [this] { return mDone; });
        EXPECT_TRUE(done) << "no report from the transfer";
        return mValue;
    }
    int count() {
        std::lock_guard<std::mutex> guard(mLock);
        return mCount;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    T mValue{};
    bool mDone = false;
    int mCount = 0;
};

class EditOnlineFixture : public agenttest::AgentDBFixture {
protected:
    void SetUp() override {
        static const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
        ASSERT_TRUE(curlReady);
        agenttest::AgentDBFixture::SetUp();
        start();
        portal = std::make_unique<TestPortal>();
        web = std::make_unique<PortalWebApp>(*portal);
        web->device(kUid, kSecret);
        setenv("SSL_CERT_FILE", portal->caFile().c_str(), 1);
        FileTransfer::setCookie("");
        setServices(web->serverName(), kUid, kSecret);
    }

    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        FileTransfer::setCookie("");
        agenttest::AgentDBFixture::TearDown();
    }

    void setServices(const std::string& server, const std::string& uid, const std::string& secret) {
        DataSet services(DataSet::OBJ);
        services.setAttribute("serverName", DataSet(server.c_str()));
        services.setAttribute("deviceUID", DataSet(uid.c_str()));
        services.setAttribute("sharedSecret", DataSet(Password(secret).getObscured().c_str()));
        ASSERT_TRUE(commitSet("/config/services", services));
    }

    std::unique_ptr<TestPortal> portal;
    std::unique_ptr<PortalWebApp> web;
};

}  // namespace editonline
