/*
 * Answers a read by having mDB construct the class named by path[0]; an empty path and every
 * update throw DBException.
 */
#include "db/DefaultsDBEngine.h"

#include "db/DB.h"

DataSet DefaultsDBEngine::get(const std::vector<std::string>& path) {
    if (path.empty()) throw DBException("Defaults DB get - a schema class name must be supplied");
    return mDB->construct(path[0]);
}

DataSet DefaultsDBEngine::set(const std::vector<std::string>&, DataSet) {
    throw DBException("Defaults DB does not support updates");
}
