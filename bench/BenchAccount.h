#pragma once
// The test portal account the benchmarks sign the agent in with,
// subscribed to one service, on a portal of the current version the test
// portal answers by default.
#include "tests/support/TestPortal.h"

#include <string>

inline TestPortal::Account benchAccount(const std::string& device, const char* service) {
    TestPortal::Account account;
    account.user = "bench";
    account.password = "bench password";
    account.device = device;
    account.secret = "bench-secret";
    account.login = {{"services", JsonValue::Array{JsonValue::Object{{"_class", "SubscribedService"},
                                                                     {"serviceName", service},
                                                                     {"serviceState", "OK"}}}}};
    return account;
}
