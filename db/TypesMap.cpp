/*
 * Fills a map from type name to validator once and answers lookups from it.
 */
#include "db/TypesMap.h"

#include "common/Dlog.h"
#include "db/PrimitiveTypes.h"

TypesMap* TypesMap::instance() {
    // The language runs this initialisation once even if threads race for it. The object is never
    // deleted, so validator pointers kept by types stay valid until the process ends.
    static TypesMap* registry = new TypesMap();
    return registry;
}

TypesMap::TypesMap() {
    insert("int", new TypeInt);
    insert("str", new TypeString);
    insert("bool", new TypeBool);
    insert("ipv4", new TypeIPv4);
    insert("ipv6", new TypeIPv6);
    insert("netAddr", new TypeNetAddr);
    insert("date", new TypeDate);
    insert("time", new TypeTime);
    insert("dateTime", new TypeDateTime);
    insert("duration", new TypeDuration);
    insert("password", new TypePassword(true));
    insert("machine_password", new TypePassword(false));
    insert("username", new TypeUsername);
    insert("groupname", new TypeGroupname);
    insert("email", new TypeEmail);
    insert("ref", new TypeRef);
    insert("objName", new TypeObjName);
    insert("url", new TypeURL);
}

bool TypesMap::insert(const char* name, TypeInterface* impl) {
    // emplace leaves an existing entry alone, so a second "int" would keep the first validator and
    // answer false.
    auto res = mTypes.emplace(name, impl);
    ZV_ASSERT(res.second);
    return res.second;
}

// Names carry no array suffix here: "int[]" is not found, which is why Type strips it first.
TypeInterface* TypesMap::find(const std::string& name) const {
    auto found = mTypes.find(name);
    return found == mTypes.end() ? nullptr : found->second;
}
