#pragma once
// Builds the Proxy of the settings at "/config/network/proxy" for one
// connection attempt; the caller owns what it gets. Main thread.
#include <memory>
#include <string>

class DBInterface;
class DataSet;
class Proxy;

extern const char* const PROXY_SETTINGS_PATH;

class ProxyFactory {
public:
    // Null when no proxy is to be used (no database, no settings, mode
    // "none"); throws Exception "Unable to connect to proxy server" for a
    // mode it cannot serve. host and port are not used.
    static std::unique_ptr<Proxy> newProxy(DBInterface* db, const std::string& host,
                                           const unsigned short& port);
    // Null for a null data set.
    static std::unique_ptr<Proxy> newProxyFromDBSettings(DataSet& settings);
    // Always null: automatic configuration is a Windows feature.
    static std::unique_ptr<Proxy> newAutoProxy(const std::string& host, const unsigned short& port);
};
