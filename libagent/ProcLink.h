#pragma once
// Publishes a supplier that lives on its own (a process singleton, or a
// registry a test builds) under a "/proc" path. The proc engine deletes the
// suppliers it is given when the database goes, so it gets a forwarding
// supplier instead; when the publisher goes first, the link is cut and the
// path answers the null data set.
//
// Threads: publish and destruction on the main thread; the forwarding
// supplier runs on the thread that reads the path, like any supplier.
#include <atomic>
#include <memory>
#include <string>

class DBInterface;
class ProcHandler;

class ProcLink {
public:
    ProcLink() = default;
    ~ProcLink();
    ProcLink(const ProcLink&) = delete;
    ProcLink& operator=(const ProcLink&) = delete;

    // Registers handler at path with the database's "proc" engine; false
    // when the engine refuses the path (it traces why). A database without
    // a proc engine throws its DBException.
    bool publish(DBInterface* db, const std::string& path, ProcHandler* handler);

private:
    void cut();

    std::shared_ptr<std::atomic<ProcHandler*>> mTarget;
};
