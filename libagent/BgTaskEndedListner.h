#pragma once
// A waiter for the end of one background task. Registered with
// BgTaskMgr::registerBgTaskEndedListner; bgTaskEnded is then called on the
// thread that ends the task, with the registry's lock held, so it must not
// wait for a thread that itself needs the registry. The destructor withdraws
// the registration, so a listener may go away before its task ends.
class BgTaskMgr;

class BgTaskEndedListner {
public:
    BgTaskEndedListner() = default;
    virtual ~BgTaskEndedListner();
    BgTaskEndedListner(const BgTaskEndedListner&) = delete;
    BgTaskEndedListner& operator=(const BgTaskEndedListner&) = delete;

    virtual void bgTaskEnded(int id, int status) = 0;

    int mId = 0;  // the task waited for; set by the registration
    BgTaskMgr* mRegistry = nullptr;  // where it is registered
};
