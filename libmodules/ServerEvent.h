#pragma once
// A named event raised to the local clients that subscribed to it, with a
// data set. The local API server installs the sink that delivers events to
// its subscribers; until one is installed an event reaches nobody.
//
// Threads: raise and install on the main thread; the sink is guarded so a
// late raise from another thread sees either sink whole.
#include "db/DataSet.h"

#include <functional>
#include <string>

class ServerEvent {
public:
    using Sink = std::function<void(const std::string& name, DataSet data)>;

    explicit ServerEvent(const std::string& name) : mName(name) {}
    void operator()(DataSet data);

    // An empty sink removes the installed one.
    static void setSink(Sink sink);

private:
    std::string mName;
};
