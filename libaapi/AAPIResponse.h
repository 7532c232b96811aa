#pragma once
// The header of an AAPI answer: status, content type code and extra header
// lines in order. A plain value; status starts at failure until a command
// sets it.
#include "common/AAPITypes.h"

#include <string>
#include <vector>

class AAPIResponse {
public:
    eAAPIRc mStatus = AAPI_RC_FAILURE;
    int mContentType = AAPI_CT_XML;
    std::vector<std::string> mLines;
};
