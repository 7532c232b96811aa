/*
 * Each responder gets its own copy of the text as body.
 */
#include "HTTPServer/HTTPStaticTextFactory.h"

#include "HTTPServer/HTTPStaticResponder.h"

AAPISResponder* HTTPStaticTextFactory::create(AAPIRequest*, const std::string&) {
    return new HTTPStaticResponder(200, "Cache-Control: no-cache", mText);
}
