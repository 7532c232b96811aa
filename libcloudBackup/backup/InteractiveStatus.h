#pragma once
// Whether the user is still in the middle of the setup wizard, as the cloud
// backup module asks it before it starts work on its own. Main thread.
class InteractiveStatus {
public:
    virtual bool isInTheMiddleConfiguring() = 0;
    virtual ~InteractiveStatus() = default;
};
