#pragma once
// The path convertor's plug-in point: baseline snapshots and whether the
// portal's folder template applies here. No module of this system installs
// one; the engine borrows one that is set. Main thread.
class IPathConvertor {
public:
    virtual ~IPathConvertor() = default;
    // False: the template's folders are left out of the folder list.
    virtual bool templateSettingsApply() = 0;
    // True: the folders list is this convertor's, stored lists are not
    // checked against the template.
    virtual bool isActive() = 0;
};
