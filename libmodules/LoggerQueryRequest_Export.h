#pragma once
// The "exportToExcel" command: the matching entries as comma-separated
// text, one column per include item, capped at 10000 entries by default.
// Every cell is quoted whole (RFC 4180) with the formula guard, so no value,
// header or message can shift the columns or run as a formula.
#include "libmodules/LoggerQueryRequest.h"

class LoggerQueryRequest_Export : public LoggerQueryRequest {
public:
    static const int kDefaultCountLimit = 10000;

    using LoggerQueryRequest::LoggerQueryRequest;
    void performRequest() override;
    void prepareQuery(DataSet* request) override;
    void getIncludeData(DataSet::Iterator& item) override;

    // One text value; empty when the schema lacks a class or meta value.
    DataSet Logs2CSV(DataSet logs);
    // A cell of the export: guarded and quoted.
    static std::string csvCell(const std::string& text);

    const std::vector<std::string>& getHeaders() const { return mHeaders; }

private:
    std::vector<std::string> mHeaders;
};
