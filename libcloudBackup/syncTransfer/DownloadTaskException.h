#pragma once
// A download's failure kept as a value: which kind of exception occurred,
// with its texts and code, so that the thread that later handles the
// result can throw the same kind again. Owned by the task that stores it.
#include "common/Exception.h"

#include <memory>
#include <string>

class DownloadTaskException {
public:
    enum DownloadExceptionType : int {
        IO_EXCEPTION = 1,
        MSG_EXCEPTION = 2,
        CANCEL_EXCEPTION = 3,
        GENERAL_EXCEPTION = 4,
        LOCK_ERROR = 5,
        UNKNOWN_EXCEPTION = 6,
    };

    DownloadTaskException(DownloadExceptionType kind, const std::string& message, const std::string& detail);
    explicit DownloadTaskException(const IOException& e);
    explicit DownloadTaskException(const MsgException& e);
    explicit DownloadTaskException(const CancelRequetException& e);
    explicit DownloadTaskException(const Exception& e);

    // Throws the kept kind: IOException, MsgException (with the code),
    // CancelRequetException, Exception, boost::lock_error, and for any
    // other kind std::runtime_error "general error while downloading file".
    [[noreturn]] void rethrow() const;

    // The exception being handled, kept by its kind; call only inside a
    // catch block. `retry` (when given) tells whether the failure may pass:
    // a lost link or the portal's InvalidTransactionId.
    static std::unique_ptr<DownloadTaskException> fromCurrentException(bool* retry = nullptr);

    DownloadExceptionType getKind() const { return mKind; }
    const std::string& getMessage() const { return mMessage; }
    const std::string& getDetail() const { return mDetail; }
    int getCode() const { return mCode; }

private:
    DownloadTaskException(DownloadExceptionType kind, const Exception& e);

    DownloadExceptionType mKind;
    std::string mMessage;
    std::string mDetail;
    int mCode = 0;
};
