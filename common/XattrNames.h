#pragma once
// Maps the agent's extended-attribute names onto the platform's attribute
// namespaces, so the rest of the code never spells a namespace. Thread-safe.
#include <string>

class XattrNames {
public:
    // The stub mark: in the trusted namespace when running as root, else (or
    // when tests ask for it) in the user namespace.
    static std::string stubMark();
    // The attribute that keeps an item's cloud-side name.
    static std::string cloudName();
    // Attributes the system owns (the ACLs) stay out of attribute lists.
    static bool isSystemAttribute(const char* name);
    // Tests running as root can move the stub mark to the user namespace.
    static void useUserNamespaceForStub(bool on);
};
