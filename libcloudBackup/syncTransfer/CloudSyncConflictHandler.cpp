#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"

#include <regex>

bool CloudSyncConflictHandler::isConflictCopyName(const std::string& name) {
    static const std::regex pattern(CONFLICT_COPY_PATTERN);
    return std::regex_match(name, pattern);
}
