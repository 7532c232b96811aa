#pragma once
// Who is at the other end of a client connection, as the kernel tells it:
// a local account by its user id (the credentials of a unix socket, or the
// owner of the peer's TCP socket on this machine), or another machine by
// its address. Unknown when nothing tells; an unknown peer is nobody, so it
// matches no one, not even another unknown peer, and never counts as root.
// A plain value; any thread.
#include <sys/types.h>

#include <string>

class PeerIdentity {
public:
    PeerIdentity() = default;
    static PeerIdentity localUser(uid_t uid) { return PeerIdentity(LocalUser, uid, std::string()); }
    static PeerIdentity remote(const std::string& address) { return PeerIdentity(Remote, 0, address); }

    bool isKnown() const { return mKind != Unknown; }
    bool isLocalUser() const { return mKind == LocalUser; }
    // Meaningful only for a local user.
    uid_t uid() const { return mUid; }
    // Both known and the same.
    bool sameAs(const PeerIdentity& other) const {
        return isKnown() && mKind == other.mKind && mUid == other.mUid && mAddress == other.mAddress;
    }
    // "uid 1000", "address 192.0.2.7" or "unknown": for traces and as a key.
    std::string str() const {
        switch (mKind) {
        case LocalUser:
            return "uid " + std::to_string(mUid);
        case Remote:
            return "address " + mAddress;
        case Unknown:
            break;
        }
        return "unknown";
    }

private:
    enum Kind { Unknown, LocalUser, Remote };
    PeerIdentity(Kind kind, uid_t uid, const std::string& address) : mKind(kind), mUid(uid), mAddress(address) {}

    Kind mKind = Unknown;
    uid_t mUid = 0;
    std::string mAddress;
};
