#pragma once
// The short-lived tickets through which the portal's administrators reach
// the local administration pages without a second password: the portal
// registers one ("singleSignOn") just before it sends the browser, a
// sign-in path presents it. A ticket is valid for 60000 ms of the
// millisecond uptime clock (compared modulo 2^32) and may be presented
// again while it is. Registration needs /config/gui/adminRemoteAccessSSO
// true. Any thread; one lock guards the list. The DB is not owned.
#include "common/IPAddress.h"
#include "db/DataSet.h"

#include <deque>
#include <mutex>
#include <string>

class DBInterface;

class SSOTicketManager {
public:
    static constexpr unsigned kTicketLifetimeMs = 60000;
    static constexpr size_t kTicketLength = 20;

    struct activeSSOTicket {
        std::string username;
        char accessTicket[kTicketLength + 1];
        IPAddress clientIP;
        unsigned created;
        bool accessFolders;
    };

    explicit SSOTicketManager(DBInterface* db);

    // "OK", or "PermissionDenied" when single sign-on is off; a missing
    // setting or parameter throws the data-set error.
    DataSet SingleSignOn(DataSet* params);
    bool IsTicketValid(const std::string& ticket, std::string& user, std::string& clientIP, bool& accessFolders);

private:
    void removeExpiredTickets_not_locked();

    std::mutex mLock;
    DBInterface* mDB;
    std::deque<activeSSOTicket> mTickets;
};
