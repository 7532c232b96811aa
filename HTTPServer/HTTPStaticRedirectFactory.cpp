/*
 * Builds the header line when the request is created; nullopt means no body.
 */
#include "HTTPServer/HTTPStaticRedirectFactory.h"

#include "HTTPServer/HTTPStaticResponder.h"

AAPISResponder* HTTPStaticRedirectFactory::create(AAPIRequest*, const std::string&) {
    return new HTTPStaticResponder(307, "Location: " + mLocation, std::nullopt);
}
