#pragma once
// The software update module: "/status/device" and its upgrade state,
// "/status/upload", "/proc/device/timeToReboot", the command "update" of
// DevSoftwareUpdates and the firmware upload route PUT "/proc/firmware".
// The agent core calls FIRM_set_Management, then FIRM_init after the status
// report, before the configuration loads; FIRM_term before the database
// goes. Main thread only.
class DB;
class ManagementModule;
class installFrame;

// management is not owned and may be null; it outlives the module.
void FIRM_set_Management(ManagementModule* management);
void FIRM_init(DB* db);
void FIRM_term(DB* db);
// The module's progress object; null outside FIRM_init .. FIRM_term.
installFrame* FIRM_installFrame();
