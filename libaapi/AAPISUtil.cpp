/*
 * Turns failures into ErrorReport XML and does the body handling that the synchronous and
 * asynchronous responders have in common. The report builders share one base object with rc and
 * msg, to which the database variants add an errors list. Collecting takes ownership of each
 * piece, and sending drives the channel from header to end, running the caller's cleanup exactly
 * once on each path that returns.
 */
#include "libaapi/AAPISUtil.h"

#include "common/AAPITypes.h"
#include "common/Dlog.h"
#include "common/uskb.h"
#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/DataSet.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"

#include <cstring>

namespace {
DataSet rcReport(int rc, const std::string& msg) {
    DataSet report(DataSet::OBJ, rc == 0 ? nullptr : "ErrorReport");
    report.set("rc", DataSet(rc));
    report.set("msg", DataSet(msg.c_str()));
    return report;
}
}  // namespace

std::string AAPISUtil::createRcResponse(int rc, const std::string& msg) { return DataSet::toXML(rcReport(rc, msg)); }

std::string AAPISUtil::createRcResponse(int rc, const DBException& e) {
    DataSet report = rcReport(rc, e.getFullText());
    DataSet errors(DataSet::LIST);
    errors.add(e.toDataSet(), -1, true);
    report.set("errors", errors);
    return DataSet::toXML(report);
}

std::string AAPISUtil::createRcResponse(int rc, const DBExceptions& e) {
    DataSet errors = e.toDataSet();
    std::string msg = e.getFullText();
    // A lone error's own description replaces the full text as the message; with several errors,
    // or one without "desc", the full text stays.
    if (errors.listLenEquals(1)) {
        DataSet desc = errors.getIndex(0).get("desc");
        if (desc != DataSet::NullDataSet) msg = desc.value();
    }
    DataSet report = rcReport(rc, msg);
    report.set("errors", errors);
    return DataSet::toXML(report);
}

std::string AAPISUtil::createRcResponse(int rc, const Exception& e) {
    // Overloads are chosen by static type, so an error caught as plain Exception needs these casts
    // to keep its database details.
    if (auto* collection = dynamic_cast<const DBExceptions*>(&e)) return createRcResponse(rc, *collection);
    if (auto* single = dynamic_cast<const DBException*>(&e)) return createRcResponse(rc, *single);
    return createRcResponse(rc, std::string(e.what()));
}

void AAPISUtil::collectBody(std::string& body, bool& tooLong, uskb* piece, long long limit) {
    if (!tooLong) {
        // Reaching the limit exactly is allowed: with 2097152, a body of 2097000 bytes still takes
        // a piece of 152 but not one of 153. The bytes gathered before the overflow stay in body,
        // so callers must test tooLong before using it.
        if (static_cast<long long>(body.size()) + piece->length() > limit)
            tooLong = true;
        else
            body.append(piece->data(), piece->length());
    }
    delete piece;
}

void AAPISUtil::sendWholeResponse(AAPIResponseChannel* channel, AAPIRequest* request,
                                  const AAPIResponse& response, const std::string& body,
                                  const char* where, const std::function<void()>& cleanup) {
    channel->startResponse(request, &response);
    bool abort = false;
    if (!body.empty()) {
        uskb* piece = uskb::alloc_uskb(static_cast<int>(body.size()), 16);
        if (!piece) {
            DlogFunc(DLOG_ERROR, "%s: out of memory\n", where);
            abort = true;
        } else {
            piece->put(static_cast<int>(body.size()));
            memcpy(piece->data(), body.data(), body.size());
            int body_rc = channel->sendResponseBody(request, piece, nullptr);
            // The channel has dropped the request, so neither end nor abort may follow; only the
            // caller's state is cleared.
            if (body_rc == kAsyncIOError) {
                cleanup();
                return;
            }
            ZV_ASSERT(body_rc == kAsyncOK || body_rc == kAsyncIOError);
        }
    }
    // Comes before the last channel call, so that whatever the end or abort sets off finds the
    // caller's state already cleared.
    cleanup();
    if (abort)
        channel->abortResponse(request);
    else
        channel->endResponse(request);
}
