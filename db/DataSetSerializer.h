#pragma once
// The events of DataSet::serialize, and the structural check that every
// document read from outside goes through. A Validator serves one walk; it
// is not shared between threads.
#include "db/DataSet.h"

#include <deque>
#include <string>

class DataSet::Serializer {
public:
    // first: the element is its parent's first child node, or the element
    // at which the walk starts.
    virtual void objectStart(bool first, const char* className, const char* uuid) = 0;
    virtual void objectEnd(bool first) = 0;
    virtual void attributeStart(const std::string& id, bool first) = 0;
    virtual void attributeEnd(const std::string& id, bool first) = 0;
    virtual void value(const std::string& text, bool first) = 0;
    virtual void listStart() = 0;
    virtual void listEnd() = 0;
    virtual ~Serializer() = default;
};

// Accepts any tree whose elements nest as data-set documents do and throws
// DBException on the first element that does not.
class DataSet::Validator : public DataSet::Serializer {
public:
    enum elemType { OBJECT, MEMBER, LIST };

    void objectStart(bool first, const char* className, const char* uuid) override;
    void objectEnd(bool first) override;
    void attributeStart(const std::string& id, bool first) override;
    void attributeEnd(const std::string& id, bool first) override;
    void value(const std::string& text, bool first) override;
    void listStart() override;
    void listEnd() override;

private:
    void containerEnd();
    bool topOfStackIs(elemType t) const { return !mStack.empty() && mStack.back() == t; }

    std::deque<elemType> mStack;
    bool mTopLevelEnded = false;
};
