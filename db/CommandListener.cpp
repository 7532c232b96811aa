/*
 * Gives commands that have no late answer a default: execute runs at once and its result completes
 * the response.
 */
#include "db/CommandListener.h"

#include "db/CmdResponseIface.h"

OngoingCommandIface* CommandListener::executeOngoing(const std::string& className,
                                                     const std::string& command,
                                                     const std::string& path, DataSet* params,
                                                     CmdResponseIface* response,
                                                     NASSession* session) {
    // If execute throws, the response is not called and the exception reaches the caller.
    response->cmdComplete(execute(className, command, path, params, session));
    return nullptr;
}
