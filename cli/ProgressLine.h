#pragma once
// The one line that follows a run (a backup, a sign-in). On a terminal it
// is rewritten in place ("\r", the line, blanks over what is left of a
// longer line before); into a pipe or file each changed line is written
// once with its line end.
#include <cstdio>
#include <string>

class ProgressLine {
public:
    explicit ProgressLine(FILE* out);
    // Shows the line; in a pipe, unless it is the one written last.
    void show(const std::string& line);
    // The run has ended: the terminal's line end.
    void end();
    const std::string& last() const { return mLast; }

private:
    FILE* mOut;
    bool mTerminal;
    std::string mLast;
};
