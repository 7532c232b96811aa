#pragma once
// A module's answer to named commands of a schema class, registered with
// DB::registerCommandListener under "Class.command:pathPrefix". A command
// answers at once (execute), or later through its CmdResponseIface
// (executeOngoing returning a handle; null means it has answered already).
//
// Threads: commands are resolved and started on the thread that serves the
// client session; a late answer arrives on the main thread. Destroying a
// listener removes nothing: its owner unregisters its commands first.
#include "db/DataSet.h"

#include <string>

class CmdResponseIface;
class NASSession;
class OngoingCommandIface;

// Who may run a registered command; the client sessions check it.
enum eCmdPermType {
    CMD_PERM_READ = 1,    // sessions with full or read permission
    CMD_PERM_CHANGE = 2,  // sessions with full permission only
    CMD_PERM_PUBLIC = 4,  // every session
};

class CommandListener {
public:
    virtual ~CommandListener() = default;
    virtual DataSet execute(const std::string& className, const std::string& command,
                            const std::string& path, DataSet* params, NASSession* session) = 0;
    // By default runs execute and answers through response before returning.
    virtual OngoingCommandIface* executeOngoing(const std::string& className,
                                                const std::string& command,
                                                const std::string& path, DataSet* params,
                                                CmdResponseIface* response, NASSession* session);
};
