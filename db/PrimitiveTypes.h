#pragma once
// The validators of the primitive schema types, one stateless object per
// type name in TypesMap (TypePassword holds only its policy flag). Each
// accepts a `val`, rewrites it into its stored form (passwords only) or
// throws DBException with type code DBEX_INVALID_VALUE. Values of
// sensitive fields never appear in their texts (SensitiveScope), and a
// password never does. Safe to use from any thread.
#include "db/TypeInterface.h"

#define ZV_PRIMITIVE_TYPE(Name)                                                       \
    class Name : public TypeInterface {                                               \
    public:                                                                           \
        bool validate(DataSet& value, void* range, ErrorHandling mode, DataSet& current, \
                      std::vector<std::string>* messages) override;                   \
    }

ZV_PRIMITIVE_TYPE(TypeInt);
ZV_PRIMITIVE_TYPE(TypeString);
ZV_PRIMITIVE_TYPE(TypeBool);
ZV_PRIMITIVE_TYPE(TypeIPv4);
ZV_PRIMITIVE_TYPE(TypeIPv6);
ZV_PRIMITIVE_TYPE(TypeNetAddr);
ZV_PRIMITIVE_TYPE(TypeDate);
ZV_PRIMITIVE_TYPE(TypeTime);
ZV_PRIMITIVE_TYPE(TypeDateTime);
ZV_PRIMITIVE_TYPE(TypeDuration);
ZV_PRIMITIVE_TYPE(TypeUsername);
ZV_PRIMITIVE_TYPE(TypeGroupname);
ZV_PRIMITIVE_TYPE(TypeEmail);
ZV_PRIMITIVE_TYPE(TypeRef);
ZV_PRIMITIVE_TYPE(TypeObjName);
ZV_PRIMITIVE_TYPE(TypeURL);

#undef ZV_PRIMITIVE_TYPE

// "password" (policy on: 1 to 63 bytes, no line feed) and
// "machine_password" (policy off); both store the obscured form.
class TypePassword : public TypeInterface {
public:
    explicit TypePassword(bool policy) : mPolicy(policy) {}
    bool validate(DataSet& value, void* range, ErrorHandling mode, DataSet& current,
                  std::vector<std::string>* messages) override;

private:
    bool mPolicy;
};
