#pragma once
// The test portal account the benchmarks sign the agent in with,
// subscribed to one service, on a portal that answers the given version.
#include "tests/support/TestPortal.h"

#include <string>

inline TestPortal::Account benchAccount(const std::string& device, const char* service,
                                        const char* portalVersion) {
    TestPortal::Account account;
    account.user = "bench";
    account.password = "bench password";
    account.device = device;
    account.secret = "bench-secret";
    account.login = {{"services", JsonValue::Array{JsonValue::Object{{"_class", "SubscribedService"},
                                                                     {"serviceName", service},
                                                                     {"serviceState", "OK"}}}},
                     {"portalVersion", portalVersion}};
    return account;
}
