#pragma once
// A synchronous command answering with a function of the request.
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISCommand.h"

#include <functional>
#include <string>
#include <utility>

namespace aapitest {

class FnCommand : public AAPISCommand {
public:
    using Fn = std::function<void(const AAPIRequest&, const std::string&, AAPIResponse&, std::string&)>;
    explicit FnCommand(Fn fn) : mFn(std::move(fn)) {}
    void operator()(const AAPIRequest& r, const std::string& b, AAPIResponse& resp, std::string& out) override {
        mFn(r, b, resp, out);
    }

private:
    Fn mFn;
};

}  // namespace aapitest
