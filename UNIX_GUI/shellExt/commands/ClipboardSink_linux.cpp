/*
 * Puts the text on the application clipboard first, then looks for an installed keeper program
 * that fits the display system and pipes the text into it. The calls run in sequence and block
 * until the keeper process has ended or a wait has run out. Failures are only logged, since the
 * first step has already been done by then.
 */
#include "UNIX_GUI/shellExt/commands/ClipboardSink.h"

#include "UNIX_GUI/tray/GuiLogger.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace {

// Applies to the start and to the end separately, so the calling thread can be held for up to 60
// seconds in all.
const int kKeeperWaitMs = 30000;

struct Keeper {
    QString program;
    QStringList arguments;
};

// wl-copy on Wayland; on X11 the first of xclip and xsel found.
bool findKeeper(Keeper& keeper) {
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const Keeper candidates[] = {
        {"wl-copy", {}},
        {"xclip", {"-selection", "clipboard"}},
        {"xsel", {"-b", "-i"}},
    };
    for (const Keeper& candidate : candidates) {
        // Lets wl-copy through only on Wayland and the other two only without it. With
        // WAYLAND_DISPLAY set and no wl-copy installed the result is false, even if xclip is
        // there.
        if ((candidate.program == QLatin1String("wl-copy")) != wayland) continue;
        const QString found = QStandardPaths::findExecutable(candidate.program);
        if (found.isEmpty()) continue;
        keeper = {found, candidate.arguments};
        return true;
    }
    return false;
}

void log(GuiLogger::LogPriority priority, const QString& message) {
    GuiLogger::GetInstance().write(priority, "clipboardsink", "0", "copy", message);
}

}  // namespace

void ClipboardSink::copy(const QString& text) {
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    Keeper keeper;
    if (!findKeeper(keeper)) {
        log(GuiLogger::LogPriorityWarning, "No clipboard keeper found; the link lives with this process");
        return;
    }
    QProcess process;
    // The keeper stays behind to serve the text: it must not hold our pipes.
    process.setStandardOutputFile(QProcess::nullDevice());
    // These tools leave a background process that inherits the output files; an inherited pipe
    // would stay open with it.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(keeper.program, keeper.arguments, QIODevice::WriteOnly);
    if (!process.waitForStarted(kKeeperWaitMs)) {
        log(GuiLogger::LogPriorityError, "Could not start " + keeper.program);
        return;
    }
    process.write(text.toUtf8());
    // The end of input tells the keeper that the text is complete; without it the keeper would go
    // on reading and the wait below would run out.
    process.closeWriteChannel();
    // The wait also gets the queued text written, as no event loop runs here. A process still
    // running afterwards is killed when the QProcess goes out of scope.
    if (!process.waitForFinished(kKeeperWaitMs)) log(GuiLogger::LogPriorityError, keeper.program + " did not end");
}
