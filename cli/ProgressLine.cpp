/*
 * Prints a status line, deciding once by isatty how to show it.
 */
#include "cli/ProgressLine.h"

#include <unistd.h>

ProgressLine::ProgressLine(FILE* out) : mOut(out), mTerminal(isatty(fileno(out)) != 0) {}

void ProgressLine::show(const std::string& line) {
    if (mTerminal) {
        // Example: 12 characters shown before and 9 now give 3 blanks.
        const int pad = mLast.size() > line.size() ? static_cast<int>(mLast.size() - line.size()) : 0;
        fprintf(mOut, "\r%s%*s", line.c_str(), pad, "");
    } else if (line != mLast) {
        fprintf(mOut, "%s\n", line.c_str());
    }
    fflush(mOut);
    mLast = line;
}

void ProgressLine::end() {
    if (mTerminal) fputs("\n", mOut);
}
