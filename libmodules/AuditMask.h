#pragma once
// Takes the secrets out of what the deep audit records of a command: the
// parameter is masked by the type the schema gives it, a configuration
// document carried by "import" by the configuration's own types, and a
// command line carried by "debugCmd" by the types of the paths it names.
// What cannot be typed is masked whole. Any thread (reads the schema only).
#include <string>

class DB;

class AuditMask {
public:
    explicit AuditMask(DB* db) : mDB(db) {}

    // params is the parameter's XML text as the command received it.
    std::string commandParams(const std::string& path, const std::string& command, const std::string& params);
    // One or more CLI lines: values given to sensitive fields are masked.
    std::string commandLines(const std::string& lines);
    // A configuration file as "import" reads it (db.xml form).
    std::string configDocument(const std::string& document);

private:
    std::string commandLine(const std::string& line);
    // True when the value set at path (or field of the object there) must
    // not be recorded; true as well when the schema does not know it.
    bool isSensitive(const std::string& path, const std::string& field);
    bool isSensitiveParam(const std::string& path, const std::string& method, const std::string& field);

    DB* mDB;
};
