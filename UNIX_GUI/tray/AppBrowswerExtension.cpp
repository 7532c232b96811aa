#include "UNIX_GUI/tray/AppBrowswerExtension.h"

#include <cstring>

const char* const AppBrowswerExtension::kExtensionOrigin = "chrome-extension://kdmclgbnjfhpoegcaphoiebmanihjfpl/";

bool AppBrowswerExtension::isExtensionMode(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], kExtensionOrigin) == 0) return true;
    return false;
}
