#pragma once
// The answer channel of a command that answers later. Exactly one of the
// three calls is made, once, on the main thread: the command succeeded with
// an answer, failed with a code and text, or will not answer (its session or
// server is going away).
#include "db/DataSet.h"

#include <string>

class CmdResponseIface {
public:
    virtual ~CmdResponseIface() = default;
    virtual void cmdComplete(DataSet answer) = 0;
    virtual void cmdError(int code, const std::string& text) = 0;
    virtual void cmdAborted() = 0;
};
