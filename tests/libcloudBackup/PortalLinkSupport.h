/*
 * Converts tunnel frames between wire bytes and comparable values and gives tests a plain socket
 * path to hold answers against. A test can build an expected TunnelFrame, compare it with one read
 * by from(), or inject one through toUskb(). rawExchange() fetches an answer straight from a
 * loopback server, and withoutDate() makes two such answers comparable. The helpers share no
 * state; setRemoteAccess() leaves its effect in the caller's database.
 */
#pragma once
// What the portal-link tests share: tunnel frames as values, the remote
// access settings, and a raw HTTP exchange for comparisons.
#include "common/AAPITypes.h"
#include "common/uskb.h"
#include "db/DB.h"
#include "db/DataSet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>

namespace portallinktest {

struct TunnelFrame {
    int type = 0;
    int seq = 0;
    std::string payload;

    bool operator==(const TunnelFrame& o) const { return type == o.type && seq == o.seq && payload == o.payload; }

    // The frame must hold at least kKolpHdrLen bytes. The payload size comes from the frame's own
    // length, so the length field in the header is not checked here.
    static TunnelFrame from(const uskb* frame) {
        auto* at = reinterpret_cast<const unsigned char*>(frame->data());
        TunnelFrame out;
        out.type = (at[0] << 8) | at[1];
        out.seq = (at[2] << 8) | at[3];
        out.payload.assign(frame->data() + kKolpHdrLen, static_cast<size_t>(frame->length() - kKolpHdrLen));
        return out;
    }
    // A frame in wire order, as the connection's reader hands it over.
    uskb* toUskb() const {
        uskb* frame = uskb::alloc_uskb(kKolpHdrLen + static_cast<int>(payload.size()), kAAPIHeadroom);
        frame->put(kKolpHdrLen + static_cast<int>(payload.size()));
        unsigned char* at = reinterpret_cast<unsigned char*>(frame->data());
        // Each field goes out as 16 bits, high byte first: a payload of 300 bytes is written as 1
        // and 44. Higher bits are dropped, so values must stay within 0 to 65535.
        const int fields[] = {type, seq, static_cast<int>(payload.size())};
        for (int i = 0; i < 3; ++i) {
            at[2 * i] = static_cast<unsigned char>(fields[i] >> 8);
            at[2 * i + 1] = static_cast<unsigned char>(fields[i] & 0xFF);
        }
        std::memcpy(at + kKolpHdrLen, payload.data(), payload.size());
        return frame;
    }
};

inline std::ostream& operator<<(std::ostream& out, const TunnelFrame& f) {
    return out << "{" << f.type << ", " << f.seq << ", " << f.payload.size() << " bytes}";
}

// The "Remote Access" service in that state and the administrator's switch.
inline void setRemoteAccess(DB* db, bool allowed, const char* state) {
    // The two writes are separate transactions: if the second one throws, the switch written by
    // the first stays in the database.
    DataSet services(DataSet::OBJ, "ServicesSettings");
    DataSet remote(DataSet::OBJ, "RemoteAccessSettings");
    remote.setAttribute("adminRemoteAccess", DataSet(allowed));
    services.setAttribute("remoteAccess", remote);
    if (!db->setWithTransaction("/config/services/", services)) throw std::runtime_error("cannot set /config/services");
    DataSet list(DataSet::LIST);
    DataSet item(DataSet::OBJ, "SubscribedService");
    item.setAttribute("serviceName", DataSet("Remote Access"));
    item.setAttribute("serviceState", DataSet(state));
    list.add(item);
    if (!db->setWithTransaction("/status/services/sla/subscribedServices", list))
        throw std::runtime_error("cannot set the subscribed services");
}

// The answer without its Date line, which differs between two requests.
inline std::string withoutDate(const std::string& answer) {
    // The match takes the line break before Date and stops ahead of the one after it, so the
    // neighbouring lines stay properly separated.
    return std::regex_replace(answer, std::regex("\r\nDate: [^\r]*"), "");
}

// Sends request to 127.0.0.1:port and reads until the server closes (blocking).
inline std::string rawExchange(int port, const std::string& request) {
    // A failed connect or a short send gives an empty answer. The request has to make the server
    // close the connection, or the read loop keeps blocking.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace portallinktest
