/*
 * Prints the outcome of a command to its client: a result as formatted text, an error as one line,
 * or an abort notice. The deletion comes last in each callback because mCLIDef is still needed for
 * printing.
 */
#include "libmodules/CLICmdResponseHandler.h"

#include "db/PrettyPrint.h"
#include "libagent/CLIEngine.h"
#include "libmodules/DBCLICtx.h"

void CLICmdResponseHandler::cmdComplete(DataSet result) {
    if (result != DataSet::NullDataSet) {
        PrettyPrint pretty;
        result.serialize(&pretty);
        cli_puts(mCLIDef, pretty.text().c_str(), static_cast<int>(pretty.text().size()));
    }
    delete this;
}

void CLICmdResponseHandler::cmdError(int, const std::string& text) {
    cli_printf(mCLIDef, "%s\r\n", text.c_str());
    delete this;
}

void CLICmdResponseHandler::cmdAborted() {
    DBCLICtx* context = DBCLICtx::fromCLI(mCLIDef);
    // The notice is dropped while the client is being torn down; with no context it is still
    // printed.
    if (!context || !context->isDestroying()) cli_printf(mCLIDef, "Command aborted\r\n");
    delete this;
}
