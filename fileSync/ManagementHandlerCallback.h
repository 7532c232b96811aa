#pragma once
class uskb;

// A receiver of whole frames of the portal connection (management and
// keep-alive frames, or HTTP-tunnel frames). handleMsg takes ownership of the
// buffer: the six header bytes as they came over the wire (big-endian), then
// the body. Called on the frame reader thread; an exception ends the reader.
class ManagementHandlerCallback {
public:
    virtual ~ManagementHandlerCallback() = default;
    virtual void handleMsg(uskb* frame) = 0;
    virtual void terminated() = 0;
};
