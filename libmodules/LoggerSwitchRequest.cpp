/*
 * Runs a volume switch from values gathered beforehand, then has the database id published.
 */
#include "libmodules/LoggerSwitchRequest.h"

#include "common/Dlog.h"
#include "libmodules/Logger.h"
#include "libmodules/ReadySettings.h"
#include "libmodules/UpdateLogDbIdRequest.h"

LoggerSwitchRequest::LoggerSwitchRequest(Logger* logger, DBTransaction* transaction,
                                         const std::string& volume, ReadySettings* settings)
    : RequestAsync(nullptr, "LogSwitchRequest"),
      mLogger(logger),
      mTransaction(transaction),
      mVolume(volume),
      mSettings(settings) {}

LoggerSwitchRequest::~LoggerSwitchRequest() { delete mSettings; }

void LoggerSwitchRequest::performRequest() {
    DlogFunc(DLOG_DEBUG, "Async Logger Switch: performRequest");
    const bool failed = mLogger->SwitchVolume(mVolume, mTransaction, mSettings);
    delete mSettings;
    // Cleared so that the destructor's delete does nothing after a run.
    mSettings = nullptr;
    // SwitchVolume returns true on failure. False also covers a log already on its target, so the
    // id is published then too.
    if (!failed) mLogger->postToMainLoop(new UpdateLogDbIdRequest(mLogger));
}
