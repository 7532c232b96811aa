#pragma once
// The "query" command: answers the list of matching entries.
#include "libmodules/LoggerQueryRequest.h"

class LoggerQueryRequest_Normal : public LoggerQueryRequest {
public:
    using LoggerQueryRequest::LoggerQueryRequest;
    void performRequest() override;
};
