#pragma once
// Exceptions of the configuration schema: its loader and its look-ups. Each
// sets message and full text to its text and carries its type code.
#include "db/DBException.h"

#include <string>

class MandatoryElementMissingEx : public DBException {
public:
    MandatoryElementMissingEx(const std::string& element, const std::string& where);
};

class MandatoryAttributeMissingEx : public DBException {
public:
    MandatoryAttributeMissingEx(const std::string& attribute, const std::string& element);
};

class NoSuchElementEx : public DBException {
public:
    NoSuchElementEx(const std::string& kind, const std::string& id);
};

class DuplicateSchemaElementEx : public DBException {
public:
    DuplicateSchemaElementEx(const std::string& kind, const std::string& id);
};

class AbstractClassEx : public DBException {
public:
    explicit AbstractClassEx(const std::string& className);
};
