#pragma once
// The audit records of the configuration-database API commands, written to
// the database's generic logger when one is installed. Stateless; main
// thread (the commands run there).
#include <string>

class NASSession;

class DbCommandAudit {
public:
    // A failed PUT (method 0) or DELETE (method 1).
    static void requestFailed(NASSession* session, int method, const std::string& path, const std::string& error);
    // A POST (method 2); error empty when it succeeded.
    static void command(NASSession* session, bool failed, const std::string& path, const std::string& name,
                        const std::string& params, const std::string& error);
};
