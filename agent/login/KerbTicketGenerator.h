#pragma once
// "getKerbTicket" of DeviceStatus: a Kerberos ticket for the portal's
// single sign-on, through the Kerberos helper. Without a helper (the agent
// as composed has none) the command is refused. One ticket request at a
// time. Main thread; the helper and the DB outlive the generator.
#include "db/CommandListener.h"
#include "libcloudBackup/portal/GSSAPIHelper.h"

#include <memory>

class CmdResponseIface;
class DB;

class KerbTicketGenerator : public CommandListener, public GSSAPIHelper::Callback {
public:
    static constexpr const char* kNotSupported = "Kerberos sign-in is not supported on this computer";

    KerbTicketGenerator(DB* db, GSSAPIHelper* helper) : mDB(db), mHelper(helper) {}
    // Aborts a request still under way.
    ~KerbTicketGenerator() override;
    KerbTicketGenerator(const KerbTicketGenerator&) = delete;
    KerbTicketGenerator& operator=(const KerbTicketGenerator&) = delete;

    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params, CmdResponseIface* response,
                                        NASSession* session) override;
    void gssAPIResponse(const std::string& blob, const std::string& error) override;

private:
    DB* mDB;
    GSSAPIHelper* mHelper;
    std::unique_ptr<OngoingCommandIface> mOngoing;
    CmdResponseIface* mResponse = nullptr;
};
