#pragma once
// Answers PUT "/proc/firmware": stores the body (a firmware image) in
// "tempSetup.firm" of the data folder, takes it apart, writes its signed
// macOS setup image to "setup.dmg" and, when that is newer than the running
// agent, starts the installer script that replaces the agent. Progress goes
// to the software update's status nodes through the installFrame.
//
// Only a full-permission session may upload, and only while no other
// upload or installation runs; a refused request is answered 500 "Upload
// failure", stores nothing and leaves the update state alone. Every other
// failure also answers 500 and removes the temporary file.
//
// One handler per request, owned by the AAPI server; the installFrame
// outlives it. Main thread only.
#include "libaapi/AAPISResponder.h"

#include <cstdint>
#include <cstdio>
#include <string>

class installFrame;
struct zovra_image_t;

class BinFirmwareUploadHandler : public AAPISResponder {
public:
    static constexpr int kBuffersPerStep = 15;

    explicit BinFirmwareUploadHandler(installFrame* frame);
    ~BinFirmwareUploadHandler() override;

    // The setup image's index in images (0 or 1), or -1.
    int extractFirmFile(zovra_image_t* images);
    int createSetupFile(const zovra_image_t& image);
    void cleanup();

protected:
    void doStart() override;
    void doRcvBody(uskb* piece) override;
    void doEnd() override;
    void doAbort() override;

private:
    bool mayUpload() const;
    // A newer setup image: state "Install" and the installer started.
    void install(const zovra_image_t& image);

    installFrame* mFrame;
    std::string mDataFolder;
    std::string mTempPath;
    std::string mSetupPath;
    FILE* mFile = nullptr;
    int mBuffers = 0;
    uint64_t mBytesWritten = 0;
    bool mRefused = false;
};

// The parser's read callback over an open FILE: fread's count, -1 when the
// file's error indicator is set.
int firmare_read_func(void* file, void* buffer, int length);
