/*
 * Turns the stored proxy settings into a Proxy, or into the decision to go without one. newProxy
 * reads the settings and acts on the mode: null tells the caller that no proxy applies, while an
 * exception means one is configured but cannot be provided. Only manual mode yields an object,
 * built by newProxyFromDBSettings.
 */
#include "libagent/ProxyFactory.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "db/DBInterface.h"
#include "db/DataSet.h"
#include "db/Schema.h"
#include "libagent/Proxy.h"

const char* const PROXY_SETTINGS_PATH = "/config/network/proxy";

namespace {
const int kModeNone = 0;
const int kModeManual = 1;
const int kModeAuto = 2;
const char* const kAutoNotImplemented = "Auto Proxy configuration is not implemented for non-windows platforms";
}  // namespace

std::unique_ptr<Proxy> ProxyFactory::newProxy(DBInterface* db, const std::string& host,
                                              const unsigned short& port) {
    if (!db) return nullptr;
    DataSet settings;
    try {
        settings = db->get(PROXY_SETTINGS_PATH, nullptr, false, false);
    } catch (const Exception&) {
        // A failed read counts as no proxy configured, unlike an unusable mode, which throws
        // below.
        return nullptr;
    }
    if (settings == DataSet::NullDataSet) return nullptr;
    DataSet mode = settings.getAttributeNoThrow("configurationMode");
    // Settings without a mode attribute are treated as mode none.
    const int ordinal = mode == DataSet::NullDataSet ? kModeNone
                                                     : enumOrdinal("ProxyAutoConfigMode", mode.value(""));
    if (ordinal == kModeNone) return nullptr;
    if (ordinal == kModeManual) {
        std::unique_ptr<Proxy> proxy = newProxyFromDBSettings(settings);
        if (proxy) return proxy;
    } else if (ordinal == kModeAuto) {
        // Only logs; its null result is not needed, since control falls through to the throw.
        newAutoProxy(host, port);
    } else {
        DlogFunc(DLOG_ERROR, "Invalid Proxy Option: %d", ordinal);
    }
    throw Exception("Unable to connect to proxy server");
}

std::unique_ptr<Proxy> ProxyFactory::newProxyFromDBSettings(DataSet& settings) {
    if (settings == DataSet::NullDataSet) return nullptr;
    int port = 0;
    // Fields missing from the settings keep their defaults here: port 0 and empty texts. An empty
    // user name later makes the proxy connect without authentication.
    settings.getOptionalIntVal("port", port);
    std::string address, user, stored;
    settings.getOptionalStringVal("address", address);
    settings.getOptionalStringVal("username", user);
    settings.getOptionalStringVal("password", stored);
    std::unique_ptr<Proxy> proxy(new Proxy(address, static_cast<unsigned short>(port), user,
                                           Password(stored).getClear()));
    std::string protocol;
    // The schema's ordinals are used directly as ProxyAuthPriority values, so the two lists have
    // to stay in step.
    int priority = settings.getOptionalStringVal("authProtocol", protocol)
                       ? enumOrdinal("ProxyAuthProtocol", protocol)
                       : PROXY_AUTH_PRIORITY_ASK;
    // Only 1 to 3 are taken over. Anything else, say 7, becomes ASK, which makes the proxy probe
    // for a scheme when it connects.
    if (priority < PROXY_AUTH_PRIORITY_NONE || priority > PROXY_AUTH_PRIORITY_NTLM)
        priority = PROXY_AUTH_PRIORITY_ASK;
    proxy->setAuthProtocol(static_cast<ProxyAuthPriority>(priority));
    return proxy;
}

std::unique_ptr<Proxy> ProxyFactory::newAutoProxy(const std::string&, const unsigned short&) {
    DlogFunc(DLOG_ERROR, "%s", kAutoNotImplemented);
    return nullptr;
}
