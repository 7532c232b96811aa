#pragma once
// The account a new user's journey signs in to: Cloud Backup subscribed, a
// computer already on it (so the wizard asks whether this one is new), a
// 100 GB quota and no backup folder yet for this device; and what the
// portal heard of the folder's creation.
#include "tests/support/TestPortal.h"

#include <string>

inline void offerJourneyAccount(TestPortal& portal, TestPortal::Account& account) {
    account.devices = {JsonValue::Object{{"deviceName", "alice-laptop"}, {"deviceUID", 101}, {"hostname", "laptop"}}};
    account.login = {{"services", TestPortal::Account::subscriptions({"Cloud Backup"})}, {"portalVersion", "10.2.0"}};
    portal.account(account);
    portal.command({{"cmd", "quota"}, {"user", account.user}, {"accountQuota", "107374182400"},
                    {"currentOthersUsage", "0"}});
    portal.command({{"cmd", "folder"}, {"device", account.device},
                    {"folder", JsonValue::Object{{"missing", true}, {"policy", "Optional"}}}});
}

// The body of the account's createBackupFolder request since the portal's
// mark, or "" while none came.
inline std::string folderCreationSince(TestPortal& portal, const TestPortal::Account& account, int since) {
    for (const JsonValue& entry : portal.log({{"kind", "request"}, {"path", "/devices/" + account.device}}, since))
        if (entry.get("body", "").find("createBackupFolder") != std::string::npos) return entry.get("body", "");
    return std::string();
}
