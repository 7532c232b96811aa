#pragma once
// What a mount controller tells its owner.
class MountOwner {
public:
    virtual ~MountOwner() = default;
    // A mount has completed.
    virtual void mounted() = 0;
};
