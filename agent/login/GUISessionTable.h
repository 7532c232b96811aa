#pragma once
// The local API's session table as the "genGUISession" command sees it.
// Main thread; the table outlives the adapter.
#include "db/SessionCreator.h"

class NASSessionManager;

class GUISessionTable : public SessionCreator::SessionTable {
public:
    explicit GUISessionTable(NASSessionManager* sessions) : mSessions(sessions) {}

    bool isLive(const std::string& id) override;
    std::string addSession(NASSession* session, bool expirable) override;

private:
    NASSessionManager* mSessions;
};
