#pragma once
// Answers one request with a fixed status, one extra header line and, when
// given, a fixed HTML body; the request body is discarded. Made per request
// by the static factories. Main thread.
#include "libaapi/AAPISResponder.h"

#include <optional>
#include <string>
#include <utility>

class HTTPStaticResponder : public AAPISResponder {
public:
    HTTPStaticResponder(int status, std::string headerLine, std::optional<std::string> body)
        : mStatus(status), mHeaderLine(std::move(headerLine)), mBody(std::move(body)) {}

protected:
    void doStart() override {}
    void doRcvBody(uskb* piece) override;
    void doAbort() override {}
    void doEnd() override;

private:
    int mStatus;
    std::string mHeaderLine;
    std::optional<std::string> mBody;
};
