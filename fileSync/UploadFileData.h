#pragma once
// An entry of the list of files being uploaded, under its transaction id.
#include <string>

struct UploadFileData {
    std::string name;
    long long bytesSent = 0;
};
