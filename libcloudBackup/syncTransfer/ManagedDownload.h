#pragma once
// What DownloadManager needs of a task it runs: the task keeps its
// completion callback, runs once on a worker, can be cancelled from another
// thread, and tells how much memory it holds while it is in the manager's
// hands, so that the manager can bound the work handed to it by memory.
#include <boost/thread/thread.hpp>

#include <cstddef>
#include <string>

class DownloadTaskCallback;

class ManagedDownload {
public:
    virtual ~ManagedDownload() = default;
    // Takes ownership; deletes one set before.
    virtual void setCallback(DownloadTaskCallback* callback) = 0;
    virtual DownloadTaskCallback* getCallback() = 0;
    virtual std::string getFileName() const = 0;
    // Runs the download on the calling thread; no failure leaves it.
    virtual void downloadFile() = 0;
    // While not finished: interrupts thread, which runs it; without a
    // thread marks a task that will not be run as cancelled.
    virtual void cancel(boost::thread* thread) = 0;
    // An estimate, at least 1: the task's own records and what was read
    // ahead for it.
    virtual size_t heldBytes() const = 0;
};
