#pragma once
// The local API's sign-in surface: the routes "/login", "/logout",
// "/currentuser" and "/nosession/logininfo" on the default response map,
// the DeviceStatus commands "genGUISession", "getKerbTicket",
// "getSSOTicket" and "gettime", and "/proc/time". The composition root
// calls MGMT_init once at start-up and MGMT_term at teardown, on the main
// thread; the routes stay with the map for the process's life, so
// everything they hold must too.
class BasicLoginHandler;
class DB;
class GSSAPIHelper;
class ManagementModule;
class NASSessionManager;

// Routes and session commands only for the process's database; the time
// command always. None of the pointers is owned.
void MGMT_init(DB* db, NASSessionManager* sessions, BasicLoginHandler* login, GSSAPIHelper* kerberos,
               ManagementModule* management);
// Unregisters every command MGMT_init registered and frees its listeners.
void MGMT_term(DB* db);
