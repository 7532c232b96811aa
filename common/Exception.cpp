/*
 * Builds the two texts an exception carries: the bare message for what(), and a longer one with
 * the detail or inner chain below it.
 */
#include "common/Exception.h"

Exception::Exception(const std::string& msg) : mMessage(msg), mFullText(msg) {}

Exception::Exception(const std::string& msg, const std::string& detail)
    : mMessage(msg), mFullText(msg + "\n" + detail) {}

Exception::Exception(const std::string& msg, const Exception& inner)
    : mMessage(msg), mFullText(msg + "\n" + inner.mFullText) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return mMessage.c_str(); }
