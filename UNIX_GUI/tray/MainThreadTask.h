#pragma once
// One concern of the tray that follows the agent's state: the GUI
// controller calls run() on the GUI thread after every status answer, in a
// fixed order. False ends that pass.
class MainThreadTask {
public:
    virtual ~MainThreadTask() = default;
    virtual bool run() = 0;
};
