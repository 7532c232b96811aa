#pragma once
// The cloud backup module's way to create automatic network shares; this
// platform creates none. Stateless.
#include <string>

class DBTransaction;

class AutoSharesApi {
public:
    virtual ~AutoSharesApi() = default;
    virtual std::string createAutoShareApi(int, DBTransaction*, std::string&) { return ""; }
};
