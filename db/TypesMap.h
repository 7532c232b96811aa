#pragma once
// The registry of primitive type names ("int", "str", ...) and their
// validators, made once on first use and kept for the life of the process.
// Read-only after creation; the first use happens while the schema loads.
#include <map>
#include <string>

class TypeInterface;

class TypesMap {
public:
    static TypesMap* instance();
    // False (and a failed internal check) when the name is present.
    bool insert(const char* name, TypeInterface* impl);
    // Exact case; null when absent.
    TypeInterface* find(const std::string& name) const;

private:
    TypesMap();
    std::map<std::string, TypeInterface*> mTypes;
};
