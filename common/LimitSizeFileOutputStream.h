#pragma once
// Spreads one long output over numbered files of bounded size: name, then
// name.1, name.2 and so on in folder. A single write is never split, so a
// file may exceed the limit by one write. After a failed switch to the next
// file the stream holds no file: writes throw, seekp answers -1, close does
// nothing. One thread at a time.
#include <memory>
#include <string>

#include "common/FileOutputStream.h"
#include "common/OutputStream.h"

class LimitSizeFileOutputStream : public OutputStream {
public:
    // Opens the first file at once; throws Exception when it cannot.
    LimitSizeFileOutputStream(const std::string& folder, const std::string& name,
                              unsigned limit);
    ~LimitSizeFileOutputStream() override;

    void write(char* data, int length) override;
    void close() override;
    int seekp(long long position) override;

private:
    void openCurrent();

    std::string mFolder;
    std::string mName;
    std::unique_ptr<FileOutputStream> mCurrent;
    unsigned mWritten;
    unsigned mLimit;
    int mFileNumber;
};
