#pragma once
// The "pagedQuery" command: one page of entries with "hasMore", optionally
// reduced to the include columns.
#include "libmodules/LoggerQueryRequest.h"

class LoggerQueryRequest_Paged : public LoggerQueryRequest {
public:
    using LoggerQueryRequest::LoggerQueryRequest;
    void performRequest() override;
    void prepareQuery(DataSet* request) override;
    void getIncludeData(DataSet::Iterator& item) override;

    // The result with each entry projected onto the include columns; an
    // empty text value when the schema lacks a class, field or meta value.
    DataSet PostProcessPagedQuery(DataSet result);
};
