#pragma once
// Maps the agent's extended-attribute names onto the platform's attribute
// namespaces, so the rest of the code never spells a namespace. Thread-safe.
#include <string>

class XattrNames {
public:
    // The stub mark, in the user namespace for root too: the file systems
    // a folder may live on (and copies made by ordinary tools) keep it.
    static std::string stubMark();
    // The attribute that keeps an item's cloud-side name.
    static std::string cloudName();
    // Attributes the system owns (the ACLs) stay out of attribute lists.
    static bool isSystemAttribute(const char* name);
};
