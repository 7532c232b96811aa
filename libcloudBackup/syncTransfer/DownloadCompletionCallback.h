#pragma once
// Told once when the download of a file it waits for has ended; called on
// the thread that recorded the download's result, never under a lock of
// the download side.
class DownloadCompletionCallback {
public:
    virtual ~DownloadCompletionCallback() = default;
    virtual void downloadCompleted(bool ok) = 0;
};
