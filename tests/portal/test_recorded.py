"""Requests of every type the portal answers on the transfer, a scrambled
or unknown one among them, replayed against answers and a log recorded
from an earlier portal: a faster way of serving them must answer each
byte for byte as that one did and log the same entries in the same order."""
import json
import os
import unittest
from unittest import mock

from testportal.portal import Portal
from testportal import connection, eventlog, transfer, wire

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recorded_exchanges.json")
# The portal's clock when the answers were recorded: a snapshot is named by it.
RECORDED_AT = 1_700_000_000.0


class _Link:
    """The connection side a TransferPeer uses, keeping what it sends."""

    def __init__(self, portal):
        self.id = 1
        self.portal = portal
        self.log = portal.log
        self.sent = []
        # Never given back: what was sent stays as it was.
        self.reply_buffers = connection.ReplyBuffers()
        self.open = True
        self.role = None
        self.session_open = False

    def send(self, frames, headers=None):
        self.sent += frames

    def send_stream(self, frames, size):
        self.sent += list(frames)


class RecordedExchangeTest(unittest.TestCase):
    def test_each_request_is_answered_and_logged_as_recorded(self):
        with open(RECORDED) as recorded:
            recorded = json.load(recorded)
        types = {bytes.fromhex(case["request"])[0] for case in recorded["cases"]}
        self.assertTrue({30, 35, 40, 45, 50, 60, 65, 70, 90, 100, 110, 120, 135, 136, 140, 150, 170, 180, 190,
                         200, 201, 215, 230, 250, 252, 255, 99} <= types)
        with mock.patch("time.time", return_value=RECORDED_AT):
            portal = Portal(None)
            link = _Link(portal)
            peer = transfer.TransferPeer(link)
            for seq, case in enumerate(recorded["cases"], 1):
                link.sent = []
                request = transfer.request_buffer(seq, bytes.fromhex(case["request"]))[0]
                for ftype, frame_seq, payload in wire.FrameBuffer().feed(request):
                    peer.on_frame(ftype, frame_seq, payload)
                self.assertEqual(b"".join(map(bytes, link.sent)).hex(), case["reply"], case["label"])
            log = [{k: v for k, v in e.items() if k != "time"} for e in portal.log.entries()]
        self.assertEqual(json.loads(json.dumps(log, default=eventlog.json_value)), recorded["log"])
        refused = [e["msg_type"] for e in log if e["kind"] == "refusal"]
        self.assertEqual(len(refused), sum("refused" in case["label"] for case in recorded["cases"]))


if __name__ == "__main__":
    unittest.main()
