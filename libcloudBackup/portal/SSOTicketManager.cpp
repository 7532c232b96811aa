/*
 * Keeps sign-on tickets in a list in order of registration. SingleSignOn adds one and
 * IsTicketValid looks one up, and both first drop expired tickets under the same lock.
 */
#include "libcloudBackup/portal/SSOTicketManager.h"

#include "common/Uptime.h"
#include "db/DBException.h"
#include "db/DBInterface.h"

#include <cstring>

SSOTicketManager::SSOTicketManager(DBInterface* db) : mDB(db) {}

DataSet SSOTicketManager::SingleSignOn(DataSet* params) {
    // Checked before the parameter, so with single sign-on off even a missing parameter gives
    // "PermissionDenied".
    if (!mDB->get("/config/gui/adminRemoteAccessSSO", nullptr, false, false).boolValue())
        return DataSet("PermissionDenied");
    if (!params || *params == DataSet::NullDataSet) throw DBException("singleSignOn expects a parameter");
    activeSSOTicket ticket{};
    ticket.username = params->getAttribute("username").value();
    const std::string address = params->getAttribute("clientIP").value();
    ticket.clientIP = IPAddress(address.c_str(), 0);
    // Copies at most 20 characters; strncpy adds no terminator when the source fills them, so the
    // next line does.
    std::strncpy(ticket.accessTicket, params->getAttribute("accessTicket").value(), kTicketLength);
    ticket.accessTicket[kTicketLength] = '\0';
    ticket.accessFolders = params->getBoolValueIfExist("accessFolders", true);
    ticket.created = rs_uptime_ms();
    std::lock_guard<std::mutex> guard(mLock);
    // Registration also drops expired tickets, so the list cannot grow while
    // nobody presents one.
    removeExpiredTickets_not_locked();
    mTickets.push_back(ticket);
    return DataSet("OK");
}

bool SSOTicketManager::IsTicketValid(const std::string& ticket, std::string& user, std::string& clientIP,
                                     bool& accessFolders) {
    std::lock_guard<std::mutex> guard(mLock);
    removeExpiredTickets_not_locked();
    // The outputs are written only on a match.
    for (const activeSSOTicket& t : mTickets) {
        if (std::strncmp(t.accessTicket, ticket.c_str(), kTicketLength) != 0) continue;
        user = t.username;
        clientIP = t.clientIP.str();
        accessFolders = t.accessFolders;
        return true;
    }
    return false;
}

// The caller must hold mLock. Unsigned subtraction survives the clock's wrap: created 4294967000
// and now 500 give an age of 796 ms. A ticket aged exactly 60000 ms stays.
void SSOTicketManager::removeExpiredTickets_not_locked() {
    const unsigned now = rs_uptime_ms();
    while (!mTickets.empty() && now - mTickets.front().created > kTicketLifetimeMs) mTickets.pop_front();
}
