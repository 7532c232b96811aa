#pragma once
// Knows which mounts are network shares (from the mount table) and caches
// their device ids, so tree walks can skip them when the exclusion is on.
// Created once by the agent core. All members are thread-safe: a refresh on
// a scan thread may overlap isNetworkMount calls on others.
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/INetworkSharesHandler.h"

class NetworkSharesHandler : public INetworkSharesHandler {
public:
    // Fills the cache once, whatever the switch.
    NetworkSharesHandler();

    void setExcludeNetworkShares(bool exclude) override;
    bool excludeNetworkShares();
    // Appends the mount points of every mount, in table order.
    static void getMountPoints(std::vector<std::string>& paths);
    // Appends (mount point, file-system type) of every mount, in table order.
    static void getMounts(std::vector<std::pair<std::string, std::string>>& mounts);
    // Appends the mount points of network mounts, in table order.
    void getNetworkSharesPaths(std::vector<std::string>& paths);
    void updateDeviceIdCache();
    // Refreshes a cache 300 seconds old or older, when the switch is on.
    void prepareDeviceIdCache();
    bool isNetworkMount(long deviceId);

    static const int kCacheLifetime = 300;

protected:
    // The clock of the cache expiry; tests replace it.
    virtual time_t now() const;

private:
    std::mutex mLock;
    std::set<long long> mDeviceIds;
    bool mExclude;
    time_t mRefreshed;
    int mLifetime;
};
