/*
 * Keeps an IPv4 or IPv6 address in one sockaddr_storage and converts it from and to text. Text
 * parsing goes through IPfromStr, which clears the storage first, and equality compares the raw
 * bytes of the whole storage. The loopback and wildcard tests build the address they look for from
 * text and use that same equality.
 */
#include "common/IPAddress.h"

#include "common/Dlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

void* addressField(sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET6) return &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr;
    return &reinterpret_cast<sockaddr_in&>(storage).sin_addr;
}

const void* addressField(const sockaddr_storage& storage) {
    // The family is chosen in one place, the overload above; the cast is undone by the const
    // return type and nothing is written through it.
    return addressField(const_cast<sockaddr_storage&>(storage));
}

}  // namespace

IPAddress::IPAddress() : mIsValid(false) { memset(&mAddr, 0, sizeof mAddr); }

IPAddress::IPAddress(const char* text, int family) : IPAddress() { IPfromStr(text, family); }

IPAddress::IPAddress(const sockaddr* address) : IPAddress() {
    if (!address) return;
    // Copies no more than the family's own structure; the rest stays zero from the delegated
    // constructor, which the bytewise comparison relies on.
    if (address->sa_family == AF_INET) memcpy(&mAddr, address, sizeof(sockaddr_in));
    else if (address->sa_family == AF_INET6) memcpy(&mAddr, address, sizeof(sockaddr_in6));
    else return;
    mIsValid = true;
}

IPAddress::IPAddress(const sockaddr_storage& address) : mAddr(address) {
    mIsValid = address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

bool IPAddress::IPfromStr(const char* text, int family) {
    memset(&mAddr, 0, sizeof mAddr);
    mIsValid = false;
    if (!text) return false;
    if (family == 0) {
        mAddr.ss_family = AF_INET;
        // inet_pton answers 1 for parsed text and 0 for text of another form, such as "::1" here,
        // which then goes on to the IPv6 attempt.
        mIsValid = inet_pton(AF_INET, text, addressField(mAddr)) == 1;
        if (mIsValid) return true;
        memset(&mAddr, 0, sizeof mAddr);
        family = AF_INET6;
    }
    if (family != AF_INET && family != AF_INET6) return false;
    mAddr.ss_family = static_cast<sa_family_t>(family);
    mIsValid = inet_pton(family, text, addressField(mAddr)) == 1;
    if (!mIsValid) memset(&mAddr, 0, sizeof mAddr);
    return mIsValid;
}

bool IPAddress::isLoopBack() const {
    if (!mIsValid) return false;
    if (mAddr.ss_family == AF_INET) return *this == IPAddress("127.0.0.1", AF_INET);
    if (mAddr.ss_family == AF_INET6) return *this == IPAddress("::1", AF_INET6);
    return false;
}

bool IPAddress::isWildCard() const {
    if (!mIsValid) return false;
    if (mAddr.ss_family == AF_INET) return *this == IPAddress("0.0.0.0", AF_INET);
    if (mAddr.ss_family == AF_INET6) return *this == IPAddress("::", AF_INET6);
    return false;
}

bool IPAddress::operator==(const IPAddress& other) const {
    return mIsValid && other.mIsValid && memcmp(&mAddr, &other.mAddr, sizeof mAddr) == 0;
}

sockaddr_storage* IPAddress::SockAddr() {
    ZV_ASSERT(mIsValid);
    return &mAddr;
}

bool IPAddress::str(char* buffer, int size) const {
    ZV_ASSERT(mIsValid);
    if (!buffer || size <= 0) return false;
    return inet_ntop(mAddr.ss_family, addressField(mAddr), buffer,
                     static_cast<socklen_t>(size)) != nullptr;
}

std::string IPAddress::str() const {
    // INET6_ADDRSTRLEN leaves room for the longest IPv6 text with its terminator, and so for IPv4
    // as well.
    char text[INET6_ADDRSTRLEN];
    if (str(text, sizeof text)) return text;
    DlogFunc(DLOG_ERROR, "IPAddress::str failed");
    return "<N/A>";
}
