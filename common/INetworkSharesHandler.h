#pragma once
// The switch through which the configuration turns the skipping of network
// shares on and off.

class INetworkSharesHandler {
public:
    virtual void setExcludeNetworkShares(bool exclude) = 0;
    virtual ~INetworkSharesHandler() = default;
};
