#pragma once
// A place where the user's server files can be reached from this computer.
// GUI thread.
#include <QString>

class ServerLocation {
public:
    virtual ~ServerLocation() = default;
    // Shows the place to the user.
    virtual void open() = 0;
    virtual QString getPath() = 0;
    virtual bool isAvailable() = 0;
};
