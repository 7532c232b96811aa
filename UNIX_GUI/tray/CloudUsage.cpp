/*
 * Creates the shared instance at the first call and returns its address.
 */
#include "UNIX_GUI/tray/CloudUsage.h"

CloudUsage* CloudUsage::GetInstance() {
    static CloudUsage instance;
    return &instance;
}
