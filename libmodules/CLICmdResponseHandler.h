#pragma once
// The answer channel of one command started with "exec" or "dbexec": prints
// the answer to the client that started it and deletes itself after its one
// answer. Main loop only; the client outlives it (a client's end destroys
// its session, which aborts the command first).
#include "db/CmdResponseIface.h"

struct cli_def;

class CLICmdResponseHandler : public CmdResponseIface {
public:
    explicit CLICmdResponseHandler(cli_def* cli) : mCLIDef(cli) {}

    void cmdComplete(DataSet result) override;
    void cmdError(int code, const std::string& text) override;
    void cmdAborted() override;

private:
    cli_def* mCLIDef;
};
