/*
 * Looks up a login script, runs it and waits for its end, blocking the calling thread throughout.
 * The settings it needs are copied by prepare under a mutex, so run never reads the model from the
 * worker thread. Without a prepared common folder or an existing script, run returns without
 * starting anything.
 */
#include "UNIX_GUI/tray/WYXLoginScript.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QFile>
#include <QProcess>

#include <utility>

namespace {

const int kStartTimeoutMs = 30000;
const int kDefaultTimeoutSeconds = 300;

QString joined(QString folder, const QString& name) {
    if (!folder.endsWith('/')) folder += '/';
    return folder + name;
}

}  // namespace

WYXLoginScript::WYXLoginScript(QString name, serviceControler* controller)
    : m_name(std::move(name)), m_controller(controller) {}

void WYXLoginScript::prepare() {
    // The model is read before the lock is taken, so the mutex is held only for the move.
    Values copy{m_controller->getParam("CommonWorkingDirectory", false),
                m_controller->getParam("WorkingDirectory", false),
                m_controller->getParam("postLoginScriptTimeout", false)};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values = std::move(copy);
}

// Returns a copy, so one run works with a consistent set of values even if prepare is called
// meanwhile.
WYXLoginScript::Values WYXLoginScript::values() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
}

void WYXLoginScript::run() {
    const Values now = values();
    if (now.commonWorkingDirectory.isEmpty()) return;
    FsUtils* fs = PlatformFactory::GetFsUtils();
    const QString base = m_name + fs->getScriptExtension();
    QString script = joined(now.commonWorkingDirectory, base);
    QString logFolder = now.commonWorkingDirectory;
    QString channel;
    // In multi-user mode the log goes to the user's own working folder, and a script there takes
    // precedence over the common one.
    if (PlatformFactory::GetEventHandler().isMultiUserMode(channel)) {
        logFolder = now.workingDirectory;
        if (QFile::exists(joined(now.workingDirectory, base))) script = joined(now.workingDirectory, base);
    }
    if (!QFile::exists(script)) return;
    TRAY_LOG(LogPriorityDebug, "Login script: " + script);

    QProcess process;
    // Error output joins standard output, so both end up in the log file.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(joined(logFolder, m_name + ".log"), QIODevice::Append);
    process.start(fs->getScriptProgram(), fs->getScriptProgramParam() << script);
    if (!process.waitForStarted(kStartTimeoutMs)) {
        TRAY_LOG(LogPriorityError, "Failed to run login script");
        return;
    }
    bool numeric = false;
    // An empty text, "abc", "0" and "-5" all lead to the default of 300 seconds; "20" gives a wait
    // of 20000 ms.
    int seconds = now.timeout.toInt(&numeric);
    if (!numeric || seconds <= 0) seconds = kDefaultTimeoutSeconds;
    if (!process.waitForFinished(seconds * 1000)) {
        TRAY_LOG(LogPriorityWarning, QString("Login script still running after %1 s, stopped: %2").arg(seconds).arg(script));
        process.kill();
        // Gives the killed process time to end before the QProcess object goes out of scope.
        process.waitForFinished(kStartTimeoutMs);
    }
}
