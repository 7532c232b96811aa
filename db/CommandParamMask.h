#pragma once
// Masking of what the audit records of a command's parameter, by the types
// the schema gives the command and its path (DBPasswords.cpp, beside the
// masking of what clients read). Any thread; reads the schema only.
#include <string>

class DB;
class DataSet;
class SchemaClass;

// Masks the sensitive values of the parameter of command at path; a
// parameter the schema does not type is masked whole.
void filterCommandParams(DB& db, const std::string& path, const std::string& command, DataSet& params);
// The class of the object at path (an element, for a list); null when it
// holds no object. Throws when the schema has no such path.
SchemaClass* classAtPath(DB& db, const std::string& path);
