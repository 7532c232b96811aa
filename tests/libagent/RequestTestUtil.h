/*
 * Each kind of answer raises its own counter as well as the shared calls counter, so a test can
 * check both that the expected answer came and that no other did. The scripted request hands
 * itself to the test's function when it is performed, and can report its destruction through a
 * counter the test owns.
 */
#pragma once
// A client answer channel that records what it was told, and a request whose
// work the test scripts.
#include "db/CmdResponseIface.h"
#include "libagent/RequestInTask.h"

#include <atomic>
#include <functional>
#include <string>

class RecordingResponse : public CmdResponseIface {
public:
    void cmdComplete(DataSet) override {
        ++completes;
        ++calls;
    }
    void cmdError(int code, const std::string& text) override {
        // The plain code and text are stored before the atomic counters rise, so a thread that has
        // seen errors go up reads them complete.
        errorCode = code;
        errorText = text;
        ++errors;
        ++calls;
    }
    void cmdAborted() override {
        ++aborts;
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<int> completes{0};
    std::atomic<int> errors{0};
    std::atomic<int> aborts{0};
    int errorCode = 0;
    std::string errorText;
};

template <class Base>
class ScriptedRequest : public Base {
public:
    ScriptedRequest(CmdResponseIface* response, std::function<void(ScriptedRequest&)> work,
                    std::atomic<int>* deleted = nullptr)
        : Base(response, "scripted"), mWork(std::move(work)), mDeleted(deleted) {}
    ~ScriptedRequest() override {
        // The counter is only borrowed, so it has to outlive the request.
        if (mDeleted) ++*mDeleted;
    }
    void performRequest() override {
        if (mWork) mWork(*this);
    }
    using Base::setFailure;

private:
    std::function<void(ScriptedRequest&)> mWork;
    std::atomic<int>* mDeleted;
};
