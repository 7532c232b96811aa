/*
 * Carries requests to the agent over one AAPI channel and remembers how the last exchange went.
 * SendToBackService resets that record at the start of each call and fills it in as the steps
 * succeed or fail. describeBrokenExchange reads the same record, so it must be called before the
 * next request and only has meaning after a broken exchange.
 */
#include "cli/BackupConn.h"

#include "common/AAPITypes.h"
#include "common/Paths.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kConnInfoSize = 24;
constexpr size_t kBodyPiece = 16384;
// The agent's own choice when it has no socket group to name.
const char* const kAdmittedGroup = "zovra";

// The group owning the socket, whose members the agent admits.
std::string socketGroup(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return kAdmittedGroup;
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // A group id without an entry gives 0 with found left null, so both are tested; the number
    // itself is then shown.
    if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::to_string(st.st_gid);
    return entry.gr_name;
}

}  // namespace

int KOLPHelper_connCallback(E_ConnectionEv, void*) { return 0; }

// A piece that is not full marks the end. A 20000-byte body comes as 16384 and 3616 bytes, and one
// of exactly 16384 needs a further read that returns 0.
std::string read_aapic_body_to_string(AAPIC_channel* channel) {
    std::string body;
    char piece[kBodyPiece];
    for (;;) {
        int got = AAPIC_rx_response_body(channel, piece, sizeof piece);
        if (got < 0) return std::string();
        body.append(piece, static_cast<size_t>(got));
        if (static_cast<size_t>(got) < sizeof piece) return body;
    }
}

BackupConn::BackupConn(AAPIC_disconn_callback disconnectCallback, const std::string& channelName)
    : mChannelName(channelName) {
    AAPIC_set_conn_callback(KOLPHelper_connCallback, kConnInfoSize);
    if (disconnectCallback) AAPIC_set_disconn_callback(disconnectCallback);
    mChannel = AAPIC_open_channel();
}

BackupConn::~BackupConn() { closeConnection(); }

int BackupConn::SendToBackService(const std::string& request, const std::string& path, int method,
                                  std::string* answer) {
    if (answer) answer->clear();
    // The record starts out as a failure, so the early returns below only add what they know.
    // mBroken is cleared once a status has arrived.
    mLastError = -1;
    mLastErrno = 0;
    mNotSent = false;
    mBroken = true;
    mLastStatus = 0;
    if (!mChannel) {
        mNotSent = true;
        return -1;
    }
    int rc = AAPIC_start_request_channel(mChannel, method, path.c_str(), mChannelName.c_str(),
                                         AAPIC_fixed_compare_id);
    if (rc < 0) {
        mLastError = rc;
        mLastErrno = AAPIC_conn(mChannel)->error;
        mNotSent = true;
        return -1;
    }
    unsigned status = 0;
    unsigned contentType = 0;
    // The steps run left to right and stop at the first failure. An empty request adds no body.
    if ((!request.empty() && AAPIC_add_request_body(mChannel, request.data(), request.size()) < 0) ||
        AAPIC_end_request(mChannel) < 0 || AAPIC_start_rx_response(mChannel, &status, &contentType) < 0) {
        mLastErrno = AAPIC_conn(mChannel)->error;
        return -1;
    }
    mBroken = false;
    mLastStatus = status;
    std::string body = read_aapic_body_to_string(mChannel);
    if (answer) *answer = std::move(body);
    // A 403, for example, leaves mLastError at -1 but mBroken false, and the caller still gets the
    // body that explains it.
    if (status != AAPI_RC_OK) return -1;
    mLastError = 0;
    return 0;
}

std::string BackupConn::describeBrokenExchange() const {
    const std::string socketPath = Paths::get(PathId::ApiSocket);
    if (!mNotSent) {
        std::string text = "The agent at " + socketPath + " ended the exchange without an answer";
        // A socket receive time-out shows up as one of these two codes, whose system text would
        // mislead the user.
        if (mLastErrno == EAGAIN || mLastErrno == EWOULDBLOCK) return text + ": it did not answer in time";
        return mLastErrno != 0 ? text + ": " + strerror(mLastErrno) : text;
    }
    std::string text = "Cannot reach the agent at " + socketPath + ": " +
                       (mLastErrno != 0 ? strerror(mLastErrno) : "the connection was refused");
    if (mLastErrno == EACCES) {
        const std::string group = socketGroup(socketPath);
        return text + ". The socket admits only root and the members of group " + group + " (usermod -aG " + group +
               " USER, then log in again)";
    }
    return text + ". Check that the service is up";
}

// Clearing the pointer lets the destructor follow an explicit close without closing the channel
// twice.
void BackupConn::closeConnection() {
    if (!mChannel) return;
    AAPIC_close_channel(mChannel);
    mChannel = nullptr;
}

void BackupConn::setEndlessChannel() {
    if (mChannel) AAPIC_set_endless_connection(mChannel);
}
