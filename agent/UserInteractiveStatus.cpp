/*
 * Turns the wizard status in the database into a flag that is read through
 * isInTheMiddleConfiguring. The flag starts as false and changes only when apply receives the
 * wizard path.
 */
#include "agent/UserInteractiveStatus.h"

#include "db/DB.h"

#include <cstring>

namespace {
const char* const kWizardPath = "/config/agent/setupWizardStatus";
}

UserInteractiveStatus::UserInteractiveStatus(DB* db) : mDB(db) {
    mDB->registerListener(kWizardPath, *this, false);
}

UserInteractiveStatus::~UserInteractiveStatus() {
    mDB->unregisterListener(kWizardPath, *this, false);
}

void UserInteractiveStatus::apply(DB*, DBTransaction*, const std::string& path, DataSet data) {
    if (path != kWizardPath) return;
    // No status at all means the wizard has not finished either.
    mConfiguring = strcmp(data.value(""), "finished") != 0;
}
