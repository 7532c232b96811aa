#pragma once
// Sends descriptor 2 (where the debug trace goes) into a temporary file for
// the life of the object and hands back what was written; the test's own
// standard error comes back afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

class StderrCapture {
public:
    StderrCapture() {
        char name[] = "/tmp/zovra-stderr-XXXXXX";
        mFile = mkstemp(name);
        if (mFile < 0) throw std::runtime_error("mkstemp failed");
        unlink(name);
        fflush(stderr);
        mSaved = dup(STDERR_FILENO);
        if (mSaved < 0 || dup2(mFile, STDERR_FILENO) < 0) throw std::runtime_error("dup failed");
    }
    ~StderrCapture() {
        restore();
        close(mFile);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far; descriptor 2 is given back first.
    std::string text() {
        restore();
        std::string out;
        char buffer[4096];
        ssize_t n;
        off_t offset = 0;
        while ((n = pread(mFile, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return out;
    }

private:
    void restore() {
        if (mSaved < 0) return;
        fflush(stderr);
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        mSaved = -1;
    }
    int mFile = -1;
    int mSaved = -1;
};
