/*
 * Passes a call to the installed starter if there is one, otherwise to a single-shot timer that is
 * tied to the context object.
 */
#include "UNIX_GUI/windows/DelayedCall.h"

#include <QTimer>

#include <utility>

namespace {

DelayedCall::Starter& starter() {
    static DelayedCall::Starter instance;
    return instance;
}

}  // namespace

void DelayedCall::start(int ms, QObject* context, Call call) {
    if (starter()) {
        starter()(ms, context, std::move(call));
        return;
    }
    QTimer::singleShot(ms, context, std::move(call));
}

void DelayedCall::setStarter(Starter s) { starter() = std::move(s); }
