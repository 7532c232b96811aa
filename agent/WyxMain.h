#pragma once
// The start-up and shutdown of zovra-agent around its composition root, and
// the small start-up steps: the start-up flags of conf.xml, db.xml from its
// defaults on the first start, the install date, the debug switches under
// "/status/debug" and the debug trace's file. Everything runs on the main
// thread, before the main loop starts or after it has ended, except
// outputLogToFile, which the agent status calls from a configuration apply.
#include <string>

class DB;

// Start-up flags word bits.
enum : unsigned int { STARTUP_FLAG_TELNET = 2, STARTUP_FLAG_LOG_TO_FILE = 8 };

// Prepares the process, builds the composition root, runs the main loop
// until ShutdownWyx or SIGTERM, and tears everything down. Arguments, in this
// order: "-d", "-u" value, "-t", "-l", "-r", "-g" web folder. 0 after a
// normal shutdown, 1 when an exception ended the run.
extern "C" int WyxMain(int argc, char** argv, const char* clientContext);
// Ends the main loop after its current pass; clears one flag, no lock.
extern "C" void ShutdownWyx();

void setInstPath(std::string& out);
void setDataFolder(std::string& out);
// ORs the flags of conf.xml in the installation folder into flags; an
// unreadable or malformed file adds nothing further.
void gatherConf(unsigned int& flags);
// Copies db-defaults.xml of the schema folder to dbDir + "db.xml" when that
// is missing and the defaults are not empty.
void handleDefaultDB(const std::string& dbDir, bool& existed);
// Records "/config/agent/installDate" once.
void setInstallDate(DB* db);
void registerTelnetInDB(bool on);
void registerLogToFileInDB(bool on);
// Sends the debug trace to path, or back to the console for null; a file
// that cannot be opened turns "/status/debug/logToFile" back.
void outputLogToFile(const char* path);
