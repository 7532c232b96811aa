#pragma once
// The audit records of the configuration-database API commands, written to
// the database's generic logger when one is installed. Stateless; main
// thread (the commands run there).
#include "db/GenericLogger.h"

#include <string>

class NASSession;

class DbCommandAudit {
public:
    // A failed PUT or DELETE.
    static void requestFailed(NASSession* session, GenericLogger::Method method, const std::string& path,
                              const std::string& error);
    // A POST; error empty when it succeeded.
    static void command(NASSession* session, bool failed, const std::string& path, const std::string& name,
                        const std::string& params, const std::string& error);
};
