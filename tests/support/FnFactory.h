#pragma once
// A route factory built from a function; the map that gets it owns it.
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISSyncResponder.h"
#include "tests/support/FnCommand.h"

#include <functional>
#include <string>
#include <utility>

namespace aapitest {

class FnFactory : public AAPISResponderFactory {
public:
    using Fn = std::function<AAPISResponder*(AAPIRequest*)>;
    FnFactory(Fn fn, bool needSession = false, bool exact = false)
        : mFn(std::move(fn)), mNeedSession(needSession), mExact(exact) {}
    // A factory whose every request runs the command function synchronously.
    static FnFactory* command(FnCommand::Fn fn, bool needSession) {
        return new FnFactory([fn](AAPIRequest*) { return new AAPISSyncResponder(new FnCommand(fn)); },
                             needSession);
    }
    AAPISResponder* create(AAPIRequest* request, const std::string& routePath) override {
        lastRoutePath = routePath;
        return mFn(request);
    }
    bool needSession() override { return mNeedSession; }
    bool exactMatch() override { return mExact; }
    std::string lastRoutePath;

private:
    Fn mFn;
    bool mNeedSession;
    bool mExact;
};

}  // namespace aapitest
