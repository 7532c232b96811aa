/*
 * Checks two services of the helper: telling listeners that the network is up, and finding the MAC
 * address of the default route's interface. Registering only queues a notice, which reaches the
 * listener when the process-wide dispatcher runs its deferred work. For the MAC the test writes a
 * route table and an interface folder, points the path overrides at them and expects the same
 * answer from the platform function and from the helper.
 */
#include "common/Paths.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/platformGetMacAddress.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

namespace {

struct Listener : NetStatusListener {
    int calls = 0;
    bool up = false;
    void networkStatusChange(const NetStatus& status) override {
        ++calls;
        up = status.up;
    }
};

const char* const kRouteTitles =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

}  // namespace

TEST(DummyIPHelperTest, EachListenerHearsOnceOnALaterPass) {
    DummyIPHelper helper(ServiceDispatcher::instance());
    Listener first;
    Listener second;
    helper.registerNetStatListener(&first);
    helper.registerNetStatListener(&second);
    EXPECT_EQ(0, first.calls);
    EXPECT_EQ(0, second.calls);
    ServiceDispatcher::instance()->execDeferred();
    // A second pass shows that a notice is not repeated.
    ServiceDispatcher::instance()->execDeferred();
    EXPECT_EQ(1, first.calls);
    EXPECT_TRUE(first.up);
    EXPECT_EQ(1, second.calls);
    EXPECT_TRUE(second.up);
    EXPECT_EQ("", helper.getIfcMask("eth0"));
}

// A module may be destroyed before the main loop's next pass runs its notice:
// the notice must not reach it (ASan sees the use after free otherwise).
TEST(DummyIPHelperTest, AListenerDestroyedWithItsNoticePendingIsNotCalled) {
    DummyIPHelper helper(ServiceDispatcher::instance());
    auto gone = std::make_unique<Listener>();
    Listener kept;
    helper.registerNetStatListener(gone.get());
    helper.registerNetStatListener(&kept);
    // The order matters: the listener goes away after its notice was queued and before a pass
    // could run it.
    gone.reset();
    ServiceDispatcher::instance()->execDeferred();
    ServiceDispatcher::instance()->execDeferred();
    EXPECT_EQ(1, kept.calls);
    EXPECT_TRUE(kept.up);
}

TEST(DummyIPHelperTest, MacOfTheDefaultRouteInterface) {
    // The default route has destination 0 and must carry the up bit: flags 0003 count, 0002 do
    // not. In the first row eth0 is listed first but has a real destination, so eth1 is taken and
    // its address turned to lower case. With no usable route, file or address the answer is all
    // FF.
    struct Case {
        const char* routes;
        const char* address;  // of eth1, null: no file
        const char* expected;
    } cases[] = {
        {"eth0\t0010A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "eth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "0A:1B:2C:3D:4E:5F\n", "0a:1b:2c:3d:4e:5f"},
        {"eth1\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "00:11:22:33:44:55\n",
         "FF:FF:FF:FF:FF:FF"},
        {"eth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", nullptr,
         "FF:FF:FF:FF:FF:FF"},
        {"eth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "garbage\n",
         "FF:FF:FF:FF:FF:FF"},
        {"", "00:11:22:33:44:55\n", "FF:FF:FF:FF:FF:FF"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.writeFile("route", std::string(kRouteTitles) + c.routes);
        ASSERT_EQ(0, mkdir((dir / "net").c_str(), 0755));
        ASSERT_EQ(0, mkdir((dir / "net/eth1").c_str(), 0755));
        if (c.address) dir.writeFile("net/eth1/address", c.address);
        Paths::setOverride(PathId::NetRouteTable, dir / "route");
        Paths::setOverride(PathId::NetClassDir, dir / "net");
        EXPECT_EQ(c.expected, platformGetMacAddress()) << c.routes;
        EXPECT_EQ(c.expected, DummyIPHelper(ServiceDispatcher::instance()).getLowestMac());
    }
    // The overrides still name folders that were removed with each row's TempDir.
    Paths::clearOverrides();
}
