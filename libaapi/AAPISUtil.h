#pragma once
// Builders of the ErrorReport answers that carry failures to API clients,
// and the body collection and answer sending shared by the ready-made
// responders. Stateless.
#include <functional>
#include <string>

class AAPIRequest;
class AAPIResponse;
class AAPIResponseChannel;
class DBException;
class DBExceptions;
class Exception;
class uskb;

class AAPISUtil {
public:
    // The XML text of an ErrorReport with "rc" and "msg"; code 0 gives an
    // object without class name.
    static std::string createRcResponse(int rc, const std::string& msg);
    // "msg" the full text, "errors" a list with the exception's report.
    static std::string createRcResponse(int rc, const DBException& e);
    // "errors" the collection's list; "msg" the "desc" of its only element
    // when there is exactly one that has one, else the full text.
    static std::string createRcResponse(int rc, const DBExceptions& e);
    // The one failure answer for any caught Exception: picks the report of
    // its kind (collection, database error, or its text alone).
    static std::string createRcResponse(int rc, const Exception& e);

    // Appends the piece to body unless that would pass limit (then tooLong
    // is set and this and every later piece is dropped). Frees the piece.
    static void collectBody(std::string& body, bool& tooLong, uskb* piece, long long limit);

    // Sends a whole answer: the header, the body in one piece when there is
    // one, then the end (an abort when the piece cannot be allocated; nothing
    // more when the channel drops the request). cleanup runs in every case
    // once the body is out, before the end or abort; where names the caller
    // in the log.
    static void sendWholeResponse(AAPIResponseChannel* channel, AAPIRequest* request,
                                  const AAPIResponse& response, const std::string& body,
                                  const char* where, const std::function<void()>& cleanup);
};
