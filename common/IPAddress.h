#pragma once
// An IPv4 or IPv6 address as a socket address (family, port in network byte
// order, address bytes), used by every connection, listener and log record.
// A plain value: copy freely; never throws. Addresses built from text carry
// port 0, so they differ from the same address taken from a socket.
#include <sys/socket.h>

#include <string>

// Stands for a server reached through the HTTP proxy by its host name.
#define DUMMY_IP_FOR_PROXY_SETUP "0.0.0.1"

class IPAddress {
public:
    // Invalid and all zero.
    IPAddress();
    // Numeric text of the family (AF_INET or AF_INET6); family 0 tries
    // IPv4, then IPv6. Invalid when the text does not parse.
    IPAddress(const char* text, int family);
    // An AF_INET or AF_INET6 socket address, port included; any other
    // family gives an invalid, all-zero address.
    explicit IPAddress(const sockaddr* address);
    // All 128 bytes; valid for AF_INET and AF_INET6.
    explicit IPAddress(const sockaddr_storage& address);

    // Re-parses from text of that family only; answers the validity.
    bool IPfromStr(const char* text, int family);

    bool isValid() const { return mIsValid; }
    bool isLoopBack() const;
    bool isWildCard() const;
    // Both valid and all stored bytes equal (family, port and address).
    bool operator==(const IPAddress& other) const;
    bool operator!=(const IPAddress& other) const { return !(*this == other); }

    // These three expect a valid address and report a failed check if not.
    sockaddr_storage* SockAddr();
    bool str(char* buffer, int size) const;
    // The numeric text, or "<N/A>" when it cannot be written.
    std::string str() const;

private:
    bool mIsValid;
    sockaddr_storage mAddr;
};
