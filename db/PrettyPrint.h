#pragma once
// The human-readable text form of a data set, built by a DataSet::serialize
// walk: braces for objects, brackets for lists, "name:" before members and
// values in double quotes, lines ended by "\r\n", three spaces a level.
// The command line prints answers and error reports this way. One object
// collects one walk; not shared between threads.
#include "db/DataSetSerializer.h"

#include <string>

class PrettyPrint : public DataSet::Serializer {
public:
    void objectStart(bool first, const char* className, const char* uuid) override;
    void objectEnd(bool first) override;
    void attributeStart(const std::string& id, bool first) override;
    void attributeEnd(const std::string& id, bool first) override;
    void value(const std::string& text, bool first) override;
    void listStart() override;
    void listEnd() override;

    const std::string& text() const { return mText; }

private:
    void line();
    void indent();

    std::string mText;
    int mDepth = 0;
    bool mIndentPending = false;
};
