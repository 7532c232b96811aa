#pragma once
// The "ServerEvents" commands through which local clients long-poll for
// events: "registerEvent" and "unregisterEvent" (answered at once) and
// "consumeEvent" (answered with one event, at once when one is queued,
// else when the next one arrives). Modules raise events with ServerEvent.
// A consumer id belongs to the client session that first used it.
//
// Threads: the commands run on the main thread; raise may be called from
// any thread, and a waiting answer is delivered on the main thread through
// execLater. One instance per process (getInstnace); it registers its
// commands with the database when built and unregisters them when deleted.
#include "db/CommandListener.h"
#include "libagent/ConsumersData.h"

class DB;

class ConsumersManager : public CommandListener {
public:
    static ConsumersManager* getInstnace();
    // Deletes the process's instance (orderly shutdown, tests), before the
    // database goes.
    static void resetInstance();

    explicit ConsumersManager(DB* db);
    ~ConsumersManager() override;
    ConsumersManager(const ConsumersManager&) = delete;
    ConsumersManager& operator=(const ConsumersManager&) = delete;

    DataSet execute(const std::string& className, const std::string& command,
                    const std::string& path, DataSet* param, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* param,
                                        CmdResponseIface* response, NASSession* session) override;

    void registerEvent(DataSet registration, NASSession* session);
    void unregisterEvent(DataSet registration, NASSession* session);
    void raise(DataSet event);
    // "consumeEvent" without the command layer: null when it answered at
    // once, else the waiting answer (main thread).
    ConsumerSession::QueuedEvent* consume(const std::string& consumerId,
                                          CmdResponseIface* response, NASSession* session);

    ConsumersData& data() { return mData; }

private:
    ConsumersData mData;
    DB* mDB;
};
