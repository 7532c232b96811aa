/*
 * Keeps a caught failure as a plain object of kind, message, detail and code, so that it can be
 * stored and thrown again later. fromCurrentException sorts the exception being handled into a
 * kind and tells whether a retry may help; rethrow turns the kind back into an exception type. The
 * exact original type is not kept: whatever shares a kind comes back as the same type.
 */
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"

#include "common/CaughtFailure.h"
#include "common/MsgCode.h"

#include <boost/thread/exceptions.hpp>

#include <stdexcept>

namespace {
// An Exception keeps its detail after the message and a line break.
std::string detailOf(const Exception& e) {
    // With the message "Timeout" (7 characters) and the full text "Timeout", a line break and
    // "host", the size 12 exceeds 8, position 7 holds the break and "host" is returned. A full
    // text that ends at the break, or does not begin with the message, gives an empty detail.
    const std::string& full = e.getFullText();
    const std::string& message = e.getMessage();
    if (full.size() > message.size() + 1 && full.compare(0, message.size(), message) == 0 &&
        full[message.size()] == '\n')
        return full.substr(message.size() + 1);
    return std::string();
}

// A portal message failure that carries its detail text as well.
class DetailedMsgException : public MsgException {
public:
    DetailedMsgException(int code, const std::string& message, const std::string& detail)
        : MsgException(code, message) {
        // Joined in the layout detailOf takes apart, so the detail survives being caught and kept
        // again. Handlers for MsgException catch this type as well.
        if (!detail.empty()) mFullText = message + "\n" + detail;
    }
};
}  // namespace

DownloadTaskException::DownloadTaskException(DownloadExceptionType kind, const std::string& message,
                                             const std::string& detail)
    : mKind(kind), mMessage(message), mDetail(detail) {}

DownloadTaskException::DownloadTaskException(DownloadExceptionType kind, const Exception& e)
    : mKind(kind), mMessage(e.getMessage()), mDetail(detailOf(e)) {}

DownloadTaskException::DownloadTaskException(const IOException& e) : DownloadTaskException(IO_EXCEPTION, e) {}

DownloadTaskException::DownloadTaskException(const MsgException& e) : DownloadTaskException(MSG_EXCEPTION, e) {
    // Set in the body because a delegating constructor can't initialize members itself.
    mCode = e.getCode();
}

DownloadTaskException::DownloadTaskException(const CancelRequetException& e)
    : DownloadTaskException(CANCEL_EXCEPTION, e) {}

DownloadTaskException::DownloadTaskException(const Exception& e) : DownloadTaskException(GENERAL_EXCEPTION, e) {}

// Throws a new object on each call and leaves this one unchanged, so it can be called again. The
// constructor with a detail is used only when there is one.
void DownloadTaskException::rethrow() const {
    switch (mKind) {
        case IO_EXCEPTION:
            throw mDetail.empty() ? IOException(mMessage) : IOException(mMessage, mDetail);
        case MSG_EXCEPTION:
            throw DetailedMsgException(mCode, mMessage, mDetail);
        case CANCEL_EXCEPTION:
            throw mDetail.empty() ? CancelRequetException(mMessage) : CancelRequetException(mMessage, mDetail);
        case GENERAL_EXCEPTION:
            throw mDetail.empty() ? Exception(mMessage) : Exception(mMessage, mDetail);
        case LOCK_ERROR:
            throw boost::lock_error();
        // UNKNOWN_EXCEPTION ends up here; it carries no text of its own, so a fixed one is thrown.
        default:
            throw std::runtime_error("general error while downloading file");
    }
}

// To be called from inside a catch block, as PendingFileError_Decorator does. retry may be null
// when the caller does not need the answer.
std::unique_ptr<DownloadTaskException> DownloadTaskException::fromCurrentException(bool* retry) {
    const CaughtFailure failure = CaughtFailure::current();
    // Copies the texts from a general Exception, which brings no portal code along; the Refused
    // case adds the code afterwards.
    const auto kept = [&failure](DownloadExceptionType kind) {
        return std::unique_ptr<DownloadTaskException>(new DownloadTaskException(kind, failure.asException()));
    };
    // Stays false unless a case below raises it: a lost connection does, and so does one
    // particular refusal.
    bool mayPass = false;
    std::unique_ptr<DownloadTaskException> result;
    switch (failure.kind()) {
    case CaughtFailure::Kind::Connection:
        result = kept(IO_EXCEPTION);
        mayPass = true;
        break;
    case CaughtFailure::Kind::Refused:
        result = kept(MSG_EXCEPTION);
        result->mCode = failure.code();
        // Of the portal's refusals only an invalid transaction id is worth another try.
        mayPass = toMsgCode(failure.code()) == MsgCode::InvalidTransactionId;
        break;
    case CaughtFailure::Kind::Canceled:
        result = kept(CANCEL_EXCEPTION);
        break;
    case CaughtFailure::Kind::Permanent:
    case CaughtFailure::Kind::Failure:
        result = kept(GENERAL_EXCEPTION);
        break;
    // An interrupted thread counts as a cancelled download, with empty texts.
    case CaughtFailure::Kind::Interrupted:
        result = std::make_unique<DownloadTaskException>(CANCEL_EXCEPTION, "", "");
        break;
    case CaughtFailure::Kind::Locking:
        // No text is kept, since rethrow makes a fresh boost::lock_error without one.
        result = std::make_unique<DownloadTaskException>(LOCK_ERROR, "", "");
        break;
    case CaughtFailure::Kind::Unknown:
        result = std::make_unique<DownloadTaskException>(UNKNOWN_EXCEPTION, "", "");
        break;
    }
    if (retry) *retry = mayPass;
    return result;
}
