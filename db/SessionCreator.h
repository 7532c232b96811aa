#pragma once
// The "genGUISession" command of DeviceStatus: makes a session for the
// administration web pages on behalf of the calling session, or answers the
// id of a live one the caller names. The new session has the caller's peer,
// user and permission, never more, so it cannot widen what its creator may
// do; the session table owns it once added.
//
// Threads: main thread, like every command. Registers its command when built
// and unregisters it when deleted; the table must outlive it.
#include "db/CommandListener.h"

#include <string>

class DB;
class NASSession;

class SessionCreator : public CommandListener {
public:
    // The local API's table of sessions.
    class SessionTable {
    public:
        virtual ~SessionTable() = default;
        virtual bool isLive(const std::string& id) = 0;
        // Takes ownership; answers the new session's id.
        virtual std::string addSession(NASSession* session, bool expirable) = 0;
    };

    // The source ordinal of the sessions made for the web pages.
    static constexpr int kGUISessionSource = 15;

    SessionCreator(DB* db, SessionTable* table);
    ~SessionCreator() override;
    SessionCreator(const SessionCreator&) = delete;
    SessionCreator& operator=(const SessionCreator&) = delete;

    DataSet execute(const std::string& className, const std::string& command,
                    const std::string& path, DataSet* params, NASSession* session) override;

private:
    DB* mDB;
    SessionTable* mTable;
};
