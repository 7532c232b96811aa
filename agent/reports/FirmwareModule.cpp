/*
 * Sets up and tears down the firmware update module in one database. Device status goes to a
 * database listener, the reboot countdown to a published link served by that listener, the update
 * command to s_updateNow and uploads to a route on the default response map. The objects are
 * file-level state, so one module exists per process, and FIRM_init must run before
 * FIRM_installFrame gives an object.
 */
#include "agent/reports/FirmwareModule.h"

#include "agent/reports/FirmUlResponderFactory.h"
#include "agent/reports/FirmwareDBListener.h"
#include "agent/reports/FirmwareUpdateNow.h"
#include "agent/reports/installFrame.h"
#include "db/DB.h"
#include "libaapi/AAPISDbFactories.h"
#include "libaapi/AAPISResponseMap.h"
#include "libagent/ProcLink.h"

#include <memory>

namespace {

const char kDevicePath[] = "/status/device";

std::unique_ptr<FirmwareDBListener> s_listener;
std::unique_ptr<ProcLink> s_rebootLink;
std::unique_ptr<installFrame> s_intalleFrame;
FirmwareUpdateNow s_updateNow;
bool s_routeAdded = false;

}  // namespace

void FIRM_set_Management(ManagementModule* management) { s_updateNow.setManagement(management); }

void FIRM_init(DB* db) {
    s_listener = std::make_unique<FirmwareDBListener>(db);
    db->registerListener(kDevicePath, *s_listener, false);
    s_rebootLink = std::make_unique<ProcLink>();
    s_rebootLink->publish(db, "/proc/device/timeToReboot", s_listener.get());
    db->registerCommandListener("DevSoftwareUpdates", "update", &s_updateNow, CMD_PERM_CHANGE, "");
    s_intalleFrame = std::make_unique<installFrame>(db);
    // The map lives for the process: one route serves every later module.
    if (!s_routeAdded) {
        // The route outlives FIRM_term, so the flag keeps a later FIRM_init from adding a second
        // factory for the same path.
        getDefaultResponseMap()->addFactory(AAPI_PUT, "/proc/firmware", new FirmUlResponderFactory);
        s_routeAdded = true;
    }
}

void FIRM_term(DB* db) {
    db->unregisterCommandListener("DevSoftwareUpdates", "update", "");
    s_rebootLink.reset();
    // Unregistering needs the listener object, so it is destroyed only afterwards.
    if (s_listener) db->unregisterListener(kDevicePath, *s_listener, false);
    s_listener.reset();
    s_intalleFrame.reset();
}

installFrame* FIRM_installFrame() { return s_intalleFrame.get(); }
