#include "UNIX_GUI/tray/OsSignalHandler.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Opened once on the GUI thread and kept to the end of the process, so a
// late signal never writes into a descriptor that has been reused.
int gWakePipe[2] = {-1, -1};

}  // namespace

OsSignalHandler::OsSignalHandler(const QList<int>& quitSignals) : m_signals(quitSignals) { init(quitSignals); }

OsSignalHandler::~OsSignalHandler() {
    for (int number : m_signals) signal(number, SIG_DFL);
}

void OsSignalHandler::init(const QList<int>& quitSignals) {
    if (gWakePipe[0] < 0 && pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    const int readFd = gWakePipe[0];
    m_notifier = std::make_unique<QSocketNotifier>(readFd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [readFd] {
        char bytes[16];
        while (read(readFd, bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = &OsSignalHandler::quitAction;
    sigemptyset(&action.sa_mask);
    for (int number : quitSignals)
        if (number <= 32) sigaddset(&action.sa_mask, number);
    for (int number : quitSignals) sigaction(number, &action, nullptr);
}

void OsSignalHandler::quitAction(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a quit request.
    [[maybe_unused]] const ssize_t written = write(gWakePipe[1], &byte, 1);
    errno = saved;
}
