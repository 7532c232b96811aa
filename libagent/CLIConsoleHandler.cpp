/*
 * Connects the command engine to a terminal given as an input descriptor and an output stream. A
 * driver either calls prepare and feed itself or registers the object, in which case handleEvents
 * reads one byte per event and passes it to feed. The object neither registers nor deletes itself.
 */
#include "libagent/CLIConsoleHandler.h"

#include "common/Dlog.h"
#include "libagent/CLIEngine.h"
#include "libagent/ServiceDispatcher.h"

#include <unistd.h>

#include <cerrno>

CLIConsoleHandler::CLIConsoleHandler(cli_def* shared, int inFd, FILE* out)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, "CLIConsoleHandler"), mCLIDef(new cli_def), mInFd(inFd) {
    cli_client_copy(mCLIDef, shared);
    cli_set_banner(mCLIDef, "ZOVRA Console Thread");
    if (cli_client_init(mCLIDef, 0, out, nullptr, false) != CLI_OK) {
        DlogFunc(DLOG_ERROR, "Failed to initialize CLI client\n");
        // mReady stays false and no socket is set, so the creator has to ask isReady before
        // driving the object.
        return;
    }
    mReady = true;
    cli_global* global = mCLIDef->global;
    // The console belongs to whoever started the agent: sign in without
    // asking once a user exists.
    if (global->is_first_login_callback && global->auth_callback &&
        global->is_first_login_callback(mCLIDef) == 0) {
        global->auth_callback(mCLIDef, nullptr, nullptr, nullptr);
        // Set directly because no login dialogue runs here. When the condition fails, the state
        // stays as cli_client_init left it.
        mCLIDef->client->state = STATE_NORMAL;
    }
    setSocket(mInFd);
    setSelectType(1);
}

CLIConsoleHandler::~CLIConsoleHandler() {
    if (ServiceDispatcher* at = mRegisterdAt) at->unregisterSocketHandler(this);
    cli_client_done(mCLIDef);
    delete mCLIDef;
}

void CLIConsoleHandler::prepare() { cli_prepare(mCLIDef); }

int CLIConsoleHandler::feed(unsigned char ch) {
    int rc = cli_handle_event(mCLIDef, ch, nullptr);
    cli_prepare(mCLIDef);
    return rc;
}

void CLIConsoleHandler::handleEvents() {
    unsigned char ch = 0;
    ssize_t n = read(mInFd, &ch, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n == 1) {
        cli_prepare(mCLIDef);
        if (feed(ch) != CLI_QUIT) return;
    }
    // Reached on quitting, end of input or a read error. Input at its end stays readable, so a
    // handler still registered would be called again and again.
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    dispatcher->unregisterSocketHandler(this);
    dispatcher->mRun = false;
}
