#pragma once
// The support report's archive sink: hands every block the archive writer
// produces to its SupportReportCommand, and the close to its end. Owned by
// the archive writer; the command (not owned) outlives it. Report thread.
#include "common/OutputStream.h"

class SupportReportCommand;

class OutputStreamWrapper : public OutputStream {
public:
    explicit OutputStreamWrapper(SupportReportCommand* command) : mCommand(command) {}
    void write(char* data, int length) override;
    void close() override;

private:
    SupportReportCommand* mCommand;
};
