#pragma once
// The two rule tables the agent hands its static-file factories: the pages
// of a device with no working server connection, and the pages of normal
// operation. Both lead a browser without a session to the login page: the
// first from the site's root, the second from every page.
#include "HTTPServer/HTTPStaticFileFactory.h"

#include <cstddef>

extern const HTTPStaticFileFactory::FileHandling wyx_nc_rules[];
extern const size_t wyx_nc_rules_count;
extern const HTTPStaticFileFactory::FileHandling wyx_fh_rules[];
extern const size_t wyx_fh_rules_count;
