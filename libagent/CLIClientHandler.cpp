/*
 * Runs one telnet session on an accepted socket. create sets up the engine client, installs the
 * HTTP check and registers with the dispatcher; after that each event passes one byte to
 * cli_handle_event and prints any prompt that is due. Quitting, a closed connection or a receive
 * error ends the session, and the handler then deletes itself.
 */
#include "libagent/CLIClientHandler.h"

#include "common/Dlog.h"
#include "libagent/CLIEngine.h"
#include "libagent/CLIHttpGuard.h"
#include "libagent/ServiceDispatcher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A browser posting to the telnet port on behalf of a web page: the error
// line reaches the event log too.
bool refuseHttp(cli_def* cli, const std::string& line) {
    if (!isHttpLine(line)) return true;
    DlogFunc(DLOG_ERROR,
             "Possible security attack: an HTTP request reached the telnet command line from %s; "
             "the connection is closed\n",
             cli->client->client_ip.c_str());
    return false;
}

}  // namespace

CLIClientHandler* CLIClientHandler::create(cli_def* shared, int fd, const std::string& address) {
    auto* handler = new CLIClientHandler(shared, fd);
    // The constructor cannot return a failure, so a missing client is how a failed set-up shows.
    if (!handler->mCLIDef->client) {
        DlogFunc(DLOG_ERROR, "Failed to create CLI client data\n");
        close(fd);
        delete handler;
        return nullptr;
    }
    cli_set_client_ip(handler->mCLIDef, address.c_str());
    // Installed before the registration, so that the very first line is already checked.
    handler->mCLIDef->client->line_guard = &refuseHttp;
    handler->setSocket(fd);
    handler->setSelectType(1);
    ServiceDispatcher::instance()->registerSocketHandler(handler);
    // The prompt goes out at once, not after the peer's first byte.
    cli_prepare(handler->mCLIDef);
    return handler;
}

CLIClientHandler::CLIClientHandler(cli_def* shared, int fd)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, "CLIClientHandler"), mCLIDef(new cli_def) {
    cli_client_copy(mCLIDef, shared);
    cli_client_init(mCLIDef, fd, nullptr, nullptr, false);
}

CLIClientHandler::~CLIClientHandler() {
    // mRegisterdAt is null when there is no registration to undo, as when create gives up early.
    if (ServiceDispatcher* at = mRegisterdAt) at->unregisterSocketHandler(this);
    cli_client_done(mCLIDef);
    delete mCLIDef;
}

void CLIClientHandler::handleEvents() {
    cli_prepare(mCLIDef);
    unsigned char ch = 0;
    ssize_t n = recv(getSocket(), &ch, 1, 0);
    // No byte was taken, so the session stays open and waits for the next event.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == 1) {
        int rc = cli_handle_event(mCLIDef, ch, nullptr);
        cli_prepare(mCLIDef);
        if (rc != CLI_QUIT) return;
    }
    // The handler leaves the dispatcher before the socket is closed, so that no closed descriptor
    // is still being watched. Nothing may touch a member after the delete.
    ServiceDispatcher::instance()->unregisterSocketHandler(this);
    cli_closesocket(mCLIDef);
    delete this;
}
