#pragma once
// The data set of a portal answer's body, for answers whose body may be
// missing: a blank or malformed body counts as none (the null data set).
#include "db/DataSet.h"

#include <string>

DataSet answerBodyOrNull(const std::string& body);
