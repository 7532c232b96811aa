#include "cli/BackupConn.h"

#include "common/AAPITypes.h"

namespace {

constexpr size_t kConnInfoSize = 24;
constexpr size_t kBodyPiece = 16384;

}  // namespace

int KOLPHelper_connCallback(E_ConnectionEv, void*) { return 0; }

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
    mLastError = -1;
    if (!mChannel) return -1;
    int rc = AAPIC_start_request_channel(mChannel, method, path.c_str(), mChannelName.c_str(),
                                         AAPIC_fixed_compare_id);
    if (rc < 0) {
        mLastError = rc;
        return -1;
    }
    if (!request.empty() && AAPIC_add_request_body(mChannel, request.data(), request.size()) < 0) return -1;
    unsigned status = 0;
    unsigned contentType = 0;
    if (AAPIC_end_request(mChannel) < 0 || AAPIC_start_rx_response(mChannel, &status, &contentType) < 0) return -1;
    std::string body = read_aapic_body_to_string(mChannel);
    if (answer) *answer = std::move(body);
    if (status != AAPI_RC_OK) return -1;
    mLastError = 0;
    return 0;
}

void BackupConn::closeConnection() {
    if (!mChannel) return;
    AAPIC_close_channel(mChannel);
    mChannel = nullptr;
}

void BackupConn::setEndlessChannel() {
    if (mChannel) AAPIC_set_endless_connection(mChannel);
}
