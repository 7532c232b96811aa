"""The portal's transfer side driven over a raw TLS client playing the agent."""
import base64
import hashlib
import json
import random
import socket
import struct
import threading
import unittest

from test_portal import PortalProcessCase
from testportal import blockstore, cloudfs, connection, syncupload, tlv, transfer, wire
from testportal.eventlog import EventLog
from testportal.portal import Portal

OPEN_BODY = b"\x00\xff" + bytes(16) + b"\x00\x00"


def send_request(sock, seq, message):
    sock.sendall(wire.frame(4, seq, OPEN_BODY) + wire.frame(6, seq, tlv.encode(message)) + wire.frame(6, seq))


def read_reply(sock):
    """(seq, encoded message) of the next reply; asserts its frame order."""
    ftype, seq, payload = wire.read_frame(sock)
    assert (ftype, payload) == (5, struct.pack(">HH", 200, 0)), (ftype, payload)
    data = b""
    while True:
        ftype, got, payload = wire.read_frame(sock)
        assert (ftype, got) == (7, seq), (ftype, got, seq)
        if not payload:
            return seq, data
        data += payload


class StreamedFramesTest(unittest.TestCase):
    def test_frames_of_a_stream_equal_the_frames_of_its_whole_data(self):
        rng = random.Random(95)
        for _ in range(200):
            pieces = [rng.randbytes(rng.choice([0, 1, 99, 100, 101, 350])) for _ in range(rng.randint(0, 6))]
            frame_size = rng.choice([1, 7, 100])
            self.assertEqual(list(transfer.streamed_frames(7, 3, pieces, frame_size)),
                             transfer.data_frames(7, 3, b"".join(pieces), frame_size))


class FramesBufferTest(unittest.TestCase):
    def test_a_joined_reply_or_request_holds_its_frames_and_names_each_for_the_log(self):
        # (seq, bytes of data, frame size): empty, one frame, an exact fill, a
        # split, tiny frames, and a sequence number the frames cut to 16 bits.
        cases = [(1, 0, transfer.MAX_FRAME), (2, 300, transfer.MAX_FRAME), (3, 65535, transfer.MAX_FRAME),
                 (4, 65536, transfer.MAX_FRAME), (5, 10, 3), (0x1_0007, 100, 64), (0x1_0008, 100, 100)]
        for seq, size, frame_size in cases:
            data = random.Random(size).randbytes(size)
            kinds = [("reply", transfer.reply_buffer(seq, data, frame_size),
                      transfer.reply_frames(seq, data, frame_size))]
            for opens in (1, 2):
                kinds.append(("request opened %d times" % opens,
                              transfer.request_buffer(seq, data, frame_size, opens),
                              [wire.frame(4, seq, OPEN_BODY)] * opens + transfer.data_frames(6, seq, data, frame_size)))
            for kind, (buffer, headers), frames in kinds:
                with self.subTest(kind=kind, seq=seq, size=size, frame_size=frame_size):
                    self.assertEqual(buffer, b"".join(frames))
                    self.assertEqual(headers, [wire.HEADER.unpack_from(f) for f in frames])


class PlacedFramesTest(unittest.TestCase):
    def test_placed_frames_equal_the_streamed_frames_of_the_same_reply(self):
        rng = random.Random(96)
        store = blockstore.BlockStore(None)
        self.addCleanup(store.close)
        # Payload sizes at and around the segment and frame borders, and one
        # cut into more views than one read takes.
        cases = [
            (0, transfer.STREAM_FRAME), (1, transfer.STREAM_FRAME), (16383, 1), (16384, 2), (16385, 3),
            (16384, transfer.STREAM_FRAME), (16385, transfer.STREAM_FRAME), (100, 105), (100, 104),
            (65529, transfer.STREAM_FRAME), (65530, transfer.STREAM_FRAME), (65531, transfer.MAX_FRAME),
            (3 * 16384 + 7, 16386), (3 * 16384 + 7, 16387), (100000, 7777), (3 << 20, 7777),
            ((1 << 20) + 13, transfer.STREAM_FRAME),
        ]
        for index, (size, frame_size) in enumerate(cases):
            chunk = "c%d" % index
            store.put(chunk, rng.randbytes(size))
            replies = [[store.blocks(chunk)],
                       [b"head", store.blocks(chunk), tlv.Blocks(3, lambda: iter([b"a", b"bc"])),
                        rng.randbytes(rng.randint(0, 40000))]]
            for items in replies:
                message = tlv.Message(40, items)
                expected = b"".join(transfer.streamed_frames(7, 9, tlv.Streamed(message).pieces(), frame_size))
                # A reply buffer used again holds the bytes of another reply, not zeros.
                used = connection.ReplyBuffers()
                used.give_back(memoryview(bytearray(b"\xaa" * (len(expected) + 100))))
                for buffers in (None, used):
                    with self.subTest(size=size, frame_size=frame_size, items=len(items), used=buffers is not None):
                        self.assertEqual(bytes(transfer.placed_frames(7, 9, message, frame_size, buffers)), expected)

    def test_a_placed_reply_is_its_open_frame_and_its_frames_each_named_as_it_lies(self):
        store = blockstore.BlockStore(None)
        self.addCleanup(store.close)
        rng = random.Random(97)
        # One frame's worth and less, exactly one segment, one byte over either, and several frames.
        for size in (1, 100, tlv.MAX_SEGMENT - 1, tlv.MAX_SEGMENT, tlv.MAX_SEGMENT + 1, 70000):
            for frame_size in {transfer.STREAM_FRAME, min(size + 4, transfer.MAX_FRAME),
                               min(size + 5, transfer.MAX_FRAME)}:
                chunk = "c%d-%d" % (size, frame_size)
                store.put(chunk, rng.randbytes(size))
                message = tlv.Message(40, [store.blocks(chunk)])
                expected = [wire.frame(5, 0x1_0009, transfer.REPLY_OPEN_BODY)] + list(
                    transfer.streamed_frames(7, 0x1_0009, tlv.Streamed(message).pieces(), frame_size))
                with self.subTest(size=size, frame_size=frame_size):
                    items, headers = transfer.placed_reply(0x1_0009, message, frame_size, connection.ReplyBuffers())
                    self.assertEqual(b"".join(map(bytes, items)), b"".join(expected))
                    if headers is not None:
                        self.assertEqual(headers, [wire.HEADER.unpack_from(frame) for frame in expected])

    def test_a_placed_reply_holds_bytes_and_blocks_only(self):
        with self.assertRaises(TypeError):
            transfer.Placed(tlv.Message(40, [tlv.Int(4, 5)]))


class Link:
    """The connection side a TransferPeer uses, keeping what it sends."""
    def __init__(self):
        self.id = 1
        self.log = EventLog()
        self.sent = []
        # Never given back: what was sent stays as it was.
        self.reply_buffers = connection.ReplyBuffers()

    def send(self, frames, headers=None):
        self.sent += frames


class OwnRequestTest(unittest.TestCase):
    def test_requests_without_a_reply_are_not_kept_and_one_with_a_reply_gets_its_answer(self):
        link = Link()
        peer = transfer.TransferPeer(link)
        change_log = tlv.encode(tlv.Message(240, [tlv.tag(235, "7")]))
        for _ in range(1000):
            self.assertIsNone(peer.open_request(change_log, reply=False))
        pending = peer.open_request(tlv.encode(tlv.Message(210, [tlv.Int(2, 0)])))
        for _ in range(1000):
            peer.open_request(change_log, reply=False)
        self.assertEqual(list(peer.outgoing), [pending.seq], "only the request awaiting its reply is held")
        self.assertEqual(len(link.log.entries(0, {"kind": "transfer_own_request"})), 2001)
        answer = tlv.encode(tlv.Message(210, [tlv.Int(2, 5)]))
        for ftype, seq, payload in [(5, pending.seq, transfer.REPLY_OPEN_BODY), (7, pending.seq, answer), (7, pending.seq, b"")]:
            peer.on_frame(ftype, seq, payload)
        self.assertTrue(pending.done.is_set())
        self.assertEqual(bytes(pending.reply), answer)
        self.assertEqual(peer.outgoing, {})
        self.assertIs(peer.outgoing_request(pending.seq), pending, "kept for transfer_wait once answered")
        with self.assertRaises(wire.WireError, msg="a reply to a request that gets none breaks the link"):
            peer.on_frame(7, pending.seq - 1, answer)


class BuiltRequestLogTest(unittest.TestCase):
    def test_the_fields_of_a_built_request_are_those_its_bytes_decode_to(self):
        flat = syncupload.CHANGE_LOG_FIELDS
        record = {"folder": 7, "path": "d", "name": "a.txt", "word": "synced", "size": 12}
        cases = [
            ("get changes", tlv.from_json(syncupload.get_changes_json(
                210, {7: {"versions": {"dev": 3}, "exceptions": [["dev", 1, 2]]}}))),
            ("upload", syncupload._flat_request(220, syncupload.UPLOAD_FIELDS, record)),
            ("change log", syncupload._flat_request(240, flat, record)),
            ("sync files", tlv.from_json(syncupload.sync_files_json({"folder": 7, "paths": ["a", "b"]}))),
            ("set status", tlv.from_json(syncupload.set_status_json({"folder": 7, "bits": 3}))),
            ("empty", tlv.Message(251)),
            ("one full segment", tlv.Message(9, [bytes(16384)])),
            ("a segment and a byte", tlv.Message(9, [bytes(16385)])),
            ("many segments and a nested gzip child", tlv.Message(
                9, [bytes(3 * 16384 + 5), tlv.Gzip(tlv.Message(201, [b"x" * 40000])), tlv.Int(8, -1)])),
            ("too large to log its bytes", tlv.Message(9, [bytes(transfer.LOG_BYTES_LIMIT)])),
            ("a type logged without bytes", tlv.Message(cloudfs.BLOCK_PUT, [bytes(100)])),
            ("an error record at the top", tlv.Message(240, [tlv.tag(235, "7"), tlv.Error(-3, "no \u00e9")])),
            ("an error record in a child", tlv.Message(240, [tlv.Message(235, [tlv.Error(5, "x")])])),
        ]
        for name, message in cases:
            with self.subTest(name):
                if isinstance(message, tlv.Message):
                    data, fields = transfer.encoded(message)
                    self.assertEqual(data, tlv.encode(message))
                else:
                    data, fields = message
                self.assertEqual(list(fields.items()), list(transfer.describe(data).items()))


class OpenedTest(unittest.TestCase):
    def test_only_bytes_of_one_segment_come_with_a_flat_size_and_without_a_reader(self):
        one = tlv.encode(tlv.Message(70, [tlv.Int(4, 1), tlv.Int(2, 5), tlv.Int(2, 1)]))
        two = tlv.encode(tlv.Message(70, [tlv.Int(4, 1), tlv.Int(2, 5), tlv.Int(2, 1)]), max_segment=4)
        # (label, data, flat size, whether a Reader comes, data_len logged)
        cases = [("one segment", one, 8, False, 8), ("no segment", b"\x46\x00\x00", 0, False, 0),
                 ("two segments", two, None, True, 8), ("in pieces", tlv.Pieces([one[:4], one[4:]]), None, True, 8),
                 ("cut short", one[:-1], None, True, None)]
        for label, data, size, has_reader, data_len in cases:
            with self.subTest(label):
                fields, reader, flat_size = transfer.opened(data)
                self.assertEqual(flat_size, size)
                self.assertEqual(reader is not None, has_reader)
                self.assertEqual((fields["msg_type"], fields.get("data_len")), (70, data_len))


class TransferTest(PortalProcessCase):
    def test_scripted_answers_by_message_type(self):
        self.command(cmd="transfer_script", msg_type=3, reply={"type": 30, "items": [{"int": 5}, {"size": 40000}]})
        self.command(cmd="transfer_script", msg_type=4, error=1001, text="bad")
        with self.connect() as sock:
            send_request(sock, 7, tlv.Message(3, [tlv.tag(1, "q")]))
            seq, data = read_reply(sock)
            reader = tlv.Reader(data)
            self.assertEqual((seq, reader.type, reader.int(), len(reader.read_all())), (7, 30, 5, 40000))
            send_request(sock, 8, tlv.Message(4))
            seq, data = read_reply(sock)
            with self.assertRaises(tlv.TLVError) as caught:
                tlv.Reader(data)
            self.assertEqual((caught.exception.code, caught.exception.text), (1001, "bad"))
            # A type nobody serves is refused, as a real portal does, and the refusal logged.
            send_request(sock, 9, tlv.Message(99))
            with self.assertRaises(tlv.TLVError) as caught:
                tlv.Reader(read_reply(sock)[1])
            self.assertEqual(caught.exception.code, 1006)
        refusals = self.command(cmd="log", match={"kind": "refusal"})["entries"]
        self.assertEqual([(r["seq"], r["msg_type"], r["code"]) for r in refusals], [(9, 99, 1006)])
        logged = self.command(cmd="log", match={"kind": "transfer_request", "seq": 7})["entries"][0]
        reader = tlv.Reader(base64.b64decode(logged["bytes_b64"]))
        self.assertEqual((logged["msg_type"], reader.tag(1)), (3, b"q"))

    def test_a_block_put_is_stored_whole_and_logged_without_its_bytes(self):
        rng = random.Random(94)
        chunk_id = rng.randbytes(20)
        # Many frames and segments: the payload is joined from pieces of
        # reads, frames and segments that end anywhere.
        payload = b"\x01" + rng.randbytes(300000)
        put = tlv.Message(30, [tlv.Int(4, 5), tlv.Int(2, 1), chunk_id, tlv.Message(204, [payload]),
                               hashlib.md5(payload).digest()])
        with self.connect() as sock:
            data = tlv.encode(put, max_segment=1000)
            frames = [wire.frame(4, 7, OPEN_BODY)] + transfer.data_frames(6, 7, data, 4099)
            for at in range(0, len(b"".join(frames)), 7777):
                sock.sendall(b"".join(frames)[at:at + 7777])
            tlv.Reader(read_reply(sock)[1]).read_all()
            send_request(sock, 8, tlv.Message(3, [tlv.tag(1, "q")]))
            read_reply(sock)
        blocks = self.command(cmd="cloudfs_store", folder=5)["store"]["blocks"]
        self.assertEqual(bytes.fromhex(blocks[chunk_id.hex()]["payload_hex"]), payload)
        logged = {e["seq"]: e for e in self.command(cmd="log", match={"kind": "transfer_request"})["entries"]}
        self.assertEqual((logged[7]["msg_type"], logged[7]["bytes_len"]), (30, len(data)))
        self.assertNotIn("bytes_b64", logged[7])
        self.assertIn("bytes_b64", logged[8])

    def test_held_requests_are_answered_in_reverse_order(self):
        self.command(cmd="transfer_script", hold=3, echo=True)
        with self.connect() as sock:
            for seq in (1, 2, 3):
                send_request(sock, seq, tlv.Message(1, [bytes([seq])]))
            replies = [read_reply(sock) for _ in range(3)]
        self.assertEqual([(seq, tlv.Reader(data).read_all()) for seq, data in replies],
                         [(3, b"\x03"), (2, b"\x02"), (1, b"\x01")])

    def test_released_requests_are_answered_in_arrival_order_and_later_ones_at_once(self):
        self.command(cmd="transfer_script", msg_type=1, hold=100, echo=True)
        with self.connect() as sock:
            for seq in (1, 2):
                send_request(sock, seq, tlv.Message(1, [bytes([seq])]))
            # The portal reads the second request after the first.
            send_request(sock, 3, tlv.Message(2))
            self.assertEqual(read_reply(sock)[0], 3)
            self.command(cmd="transfer_release", msg_type=1)
            replies = [read_reply(sock) for _ in range(2)]
            # No longer scripted: answered as the portal answers type 1.
            send_request(sock, 4, tlv.Message(1, [b"\x04"]))
            self.assertEqual(read_reply(sock)[0], 4)
        self.assertEqual([(seq, tlv.Reader(data).read_all()) for seq, data in replies],
                         [(1, b"\x01"), (2, b"\x02")])

    def test_a_delayed_answer_lets_a_later_request_pass(self):
        self.command(cmd="transfer_script", msg_type=1, delay=3.0, echo=True)
        self.command(cmd="transfer_script", msg_type=2, echo=True)
        with self.connect() as sock:
            send_request(sock, 1, tlv.Message(1))
            send_request(sock, 2, tlv.Message(2))
            self.assertEqual([read_reply(sock)[0] for _ in range(2)], [2, 1])

    def test_silence_and_faults(self):
        self.command(cmd="transfer_script", msg_type=1, action="silence")
        self.command(cmd="transfer_script", msg_type=2, fault="type9_body", reply={"type": 2})
        self.command(cmd="transfer_script", msg_type=3, fault="reply_open_len6", reply={"type": 3})
        self.command(cmd="transfer_script", msg_type=4, fault="cut_body", reply={"type": 4, "items": [{"size": 50}]})
        with self.connect() as sock:
            send_request(sock, 1, tlv.Message(1))
            send_request(sock, 2, tlv.Message(2))
            self.assertEqual(wire.read_frame(sock), (9, 2, bytes(range(10))))
            self.assertEqual(read_reply(sock)[0], 2)
            send_request(sock, 3, tlv.Message(3))
            self.assertEqual(wire.read_frame(sock)[::2], (5, struct.pack(">HHH", 200, 0, 0xABCD)))
            self.assertEqual(wire.read_frame(sock), (7, 3, tlv.encode(tlv.Message(3))))
            self.assertEqual(wire.read_frame(sock), (7, 3, b""))
            send_request(sock, 4, tlv.Message(4))
            self.assertEqual(wire.read_frame(sock)[0], 5)
            header = wire.read_exact(sock, 6)
            self.assertEqual(wire.HEADER.unpack(header), (7, 4, 1000))
            self.assertEqual(len(wire.read_exact(sock, 10)), 10)
            self.assertIsNone(wire.read_exact(sock, 1))
        silent = self.command(cmd="log", match={"kind": "transfer_answer", "seq": 1})["entries"]
        self.assertEqual(silent[0]["action"], "silence")

    def test_portal_request_and_keep_alive(self):
        with self.connect() as sock:
            self.command(cmd="wait", match={"kind": "handshake", "ok": True})
            with socket.socket(socket.AF_UNIX) as control:
                control.connect(self.control)
                message = {"cmd": "transfer_request", "msg": {"type": 21, "items": [{"text": "ask"}]}}
                control.sendall((json.dumps(message) + "\n").encode())
                self.assertEqual(wire.read_frame(sock)[::2], (4, OPEN_BODY))
                ftype, seq, payload = wire.read_frame(sock)
                self.assertEqual((ftype, tlv.Reader(payload).read_all()), (6, b"ask"))
                self.assertEqual(wire.read_frame(sock), (6, seq, b""))
                sock.sendall(wire.frame(5, seq + 100, struct.pack(">HH", 200, 0)) + wire.frame(14, seq + 100))
                # Answered, so that the agent's idle limit never drops a link that keeps itself alive.
                self.assertEqual(wire.read_frame(sock), (14, seq + 100, b""))
                answer = tlv.encode(tlv.Message(22, [b"fine"]))
                sock.sendall(wire.frame(5, seq, struct.pack(">HH", 200, 0)) + wire.frame(7, seq, answer) +
                             wire.frame(7, seq))
                reply = json.loads(control.makefile().readline())
        self.assertEqual((reply["msg_type"], base64.b64decode(reply["bytes_b64"])), (22, answer))
        self.assertEqual(self.command(cmd="log", match={"kind": "keep_alive"})["entries"][0]["seq"], seq + 100)

    def test_codec_commands_round_trip(self):
        obj = {"type": 9, "items": [{"long": -5}, {"msg": {"type": 2, "items": [{"size": 20000}]}, "gzip": True}]}
        data = self.command(cmd="tlv_encode", msg=obj, max_segment=100, seed=1)["bytes_b64"]
        self.assertEqual(self.command(cmd="tlv_check", msg=obj, bytes_b64=data)["problems"], [])
        obj["items"][0]["long"] = 5
        self.assertEqual(len(self.command(cmd="tlv_check", msg=obj, bytes_b64=data)["problems"]), 1)

    def test_unknown_fault_is_refused(self):
        answer = self.command(cmd="transfer_script", fault="nonsense")
        self.assertFalse(answer["ok"])
        self.assertIn("nonsense", answer["error"])


class PortalLink(Link):
    """A connection of a portal's own, as the requests' handlers use it."""
    def __init__(self, portal):
        super().__init__()
        self.portal = portal
        self.log = portal.log
        self.open = True
        self.role = None
        self.session_open = False


class TurnLogTest(unittest.TestCase):
    """What a connection's thread logs in a read turn takes its place at the
    turn's end, or before an entry another thread adds meanwhile: the log
    reads the same, in the same order, as when each entry took its place at
    once."""

    FOLDER = 31

    def turns(self):
        """(link, [messages]) of each read turn, in order."""
        def put(name, chunk, payload):
            records = chunk + len(payload).to_bytes(3, "big")
            return [tlv.Message(65, [tlv.Int(4, self.FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, name),
                                     tlv.tag(212, "Size=%d\n" % len(payload)), tlv.Int(4, self.FOLDER), tlv.Int(2, 0),
                                     tlv.Int(2, 0), tlv.tag(201, "map-" + name), tlv.Message(204, [records]),
                                     hashlib.md5(records).digest()]),
                    tlv.Message(30, [tlv.Int(4, self.FOLDER), tlv.Int(2, 1), chunk, tlv.Message(204, [payload]),
                                     hashlib.md5(payload).digest()])]
        commit = tlv.Message(250, [tlv.Int(4, self.FOLDER), tlv.Int(2, 1), tlv.Int(2, 0)])
        return [
            (0, put("a.txt", bytes(range(20)), b"\x01first")),
            (1, put("b.txt", bytes(range(1, 21)), b"\x01second") + [commit]),
            (0, [commit, tlv.Message(120, [tlv.Int(4, self.FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, "b.txt")]),
                 # A commit of a transaction no longer open: refused.
                 commit, tlv.Message(99, [tlv.Int(4, self.FOLDER)])]),
        ]

    def run_turns(self, deferred):
        """(each link's bytes answered, the log without times) of the turns,
        each on a thread of its own that logs as a connection's does."""
        portal = Portal(None)
        links = [PortalLink(portal), PortalLink(portal)]
        links[1].id = 2
        peers = [transfer.TransferPeer(link) for link in links]
        seqs = [0, 0]

        def turn(at, messages):
            portal.log.defer_entries(deferred)
            sink = portal.log.frame_sink()
            for n, message in enumerate(messages):
                if n == 1:
                    # Another thread logs in the middle of the turn, as a sync role does.
                    other = threading.Thread(target=portal.log.add, args=("sync_role",), kwargs={"conn": 9})
                    other.start()
                    other.join()
                seqs[at] += 1
                frames = wire.FrameBuffer().feed(transfer.request_buffer(seqs[at], tlv.encode(message))[0])
                for ftype, seq, payload in frames:
                    sink((links[at].id, "in", ftype, seq, len(payload)))
                    peers[at].on_frame(ftype, seq, payload)
            portal.log.flush()
            portal.log.defer_entries(False)

        for at, messages in self.turns():
            thread = threading.Thread(target=turn, args=(at, messages))
            thread.start()
            thread.join()
        return [b"".join(map(bytes, link.sent)) for link in links], \
            [{k: v for k, v in e.items() if k != "time"} for e in portal.log.entries()]

    def test_a_mixed_run_logs_alike_with_entries_placed_at_once_or_at_the_turns_end(self):
        answers, log = self.run_turns(False)
        self.assertEqual(self.run_turns(True), (answers, log))
        self.assertEqual([e["index"] for e in log], list(range(len(log))))
        kinds = [(e["kind"], e.get("conn"), e.get("msg_type")) for e in log if e["kind"] != "frame"]
        self.assertIn(("cloudfs_request", 1, 120), kinds, "the run deletes")
        self.assertIn(("refusal", 1, 250), kinds, "the run refuses a commit")
        self.assertIn(("refusal", 1, 99), kinds, "the run refuses an unknown type")
        self.assertEqual({conn for kind, conn, _ in kinds if kind == "transfer_request"}, {1, 2})
        # The other thread's entries lie between the first and second requests of each turn.
        requests = [e["index"] for e in log if e["kind"] == "transfer_request"]
        roles = [e["index"] for e in log if e["kind"] == "sync_role"]
        self.assertEqual(len(roles), 3)
        self.assertTrue(requests[0] < roles[0] < requests[1] and requests[2] < roles[1] < requests[3])
        # A frame's entry comes before what its handler logged.
        first = log[requests[0] - 1]
        self.assertEqual((first["kind"], first["type"]), ("frame", transfer.REQUEST_DATA))

    def test_a_wait_for_a_deferred_entry_wakes_at_the_flush(self):
        log = EventLog()
        found = []
        waiter = threading.Thread(target=lambda: found.append(log.wait({"kind": "refusal", "code": 7}, timeout=60)))
        waiter.start()
        log.defer_entries(True)
        log.add("refusal", code=7)
        self.assertEqual(log.size(), 1, "a read places it")
        log.defer_entries(False)
        waiter.join()
        self.assertEqual([(e["kind"], e["code"], e["index"]) for e in found[0]], [("refusal", 7, 0)])


class WholeRequestTest(unittest.TestCase):
    """A request reaches its handler whole however the reads cut its frames,
    and one that no script covers, served the plain way, is answered and
    logged as the scripted way answers it: refusals of a bad, unknown or
    sessionless request included."""

    FOLDER = 31
    CHUNK = bytes(range(20))

    def messages(self):
        payload = b"\x01" + bytes(range(100))
        records = self.CHUNK + len(payload).to_bytes(3, "big")
        return [
            tlv.Message(65, [tlv.Int(4, self.FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, "a.txt"),
                             tlv.tag(212, "Size=101\n"), tlv.Int(4, self.FOLDER), tlv.Int(2, 0), tlv.Int(2, 0),
                             tlv.tag(201, "map-a"), tlv.Message(204, [records]), hashlib.md5(records).digest()]),
            tlv.Message(30, [tlv.Int(4, self.FOLDER), tlv.Int(2, 1), self.CHUNK, tlv.Message(204, [payload]),
                             hashlib.md5(payload).digest()]),
            tlv.Message(30, [tlv.Int(4, self.FOLDER), tlv.Int(2, 1), self.CHUNK[:5]]),
            tlv.Message(250, [tlv.Int(4, self.FOLDER), tlv.Int(2, 1), tlv.Int(2, 0)]),
            tlv.Message(250, [tlv.Int(4, self.FOLDER), tlv.Int(2, 1), tlv.Int(2, 0)]),
            tlv.Message(135, [tlv.Int(4, self.FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, "a.txt"), tlv.tag(202, "")]),
            tlv.Message(40, [tlv.Int(4, self.FOLDER), tlv.Int(2, 0), self.CHUNK]),
            tlv.Message(99, [tlv.Int(4, self.FOLDER)]),
        ]

    def stream(self, frame_size=transfer.MAX_FRAME):
        return b"".join(transfer.request_buffer(seq, tlv.encode(message), frame_size)[0]
                        for seq, message in enumerate(self.messages(), 1))

    def run_stream(self, cuts, script=None, sessions=False, frame_size=transfer.MAX_FRAME):
        """(the bytes answered, the log without times) of the stream of
        frames of frame_size read in pieces of the sizes cuts gives."""
        portal = Portal(None)
        portal.sessions_required = sessions
        if script is not None:
            portal.transfer_state.scripts[None] = transfer.Script(script)
        link = PortalLink(portal)
        peer = transfer.TransferPeer(link)
        frames = wire.FrameBuffer()
        data, at = self.stream(frame_size), 0
        for size in cuts:
            for ftype, seq, payload in frames.feed(data[at:at + size]):
                peer.on_frame(ftype, seq, payload)
            at += size
        self.assertEqual(at, len(data))
        return b"".join(bytes(frame) for frame in link.sent), \
            [{k: v for k, v in e.items() if k != "time"} for e in portal.log.entries()]

    def test_a_request_cut_over_many_reads_is_answered_as_one_read_whole(self):
        size = len(self.stream())
        rng = random.Random(94)
        whole = self.run_stream([size])
        self.assertIn(b"\x1e\xff\xff", whole[0], "the stream holds a refusal")
        # Every header read apart from its body, and the requests read two at a time.
        headers_apart, at, data = [], 0, self.stream()
        while at < size:
            length = wire.HEADER.unpack_from(data, at)[2]
            headers_apart += [wire.HEADER_LEN, length] if length else [wire.HEADER_LEN]
            at += wire.HEADER_LEN + length
        requests = [len(transfer.request_buffer(0, tlv.encode(m))[0]) for m in self.messages()]
        pairs = [sum(requests[n:n + 2]) for n in range(0, len(requests), 2)]
        for cuts in ([1] * size, [7] * (size // 7) + [size % 7], [rng.randint(1, 40) for _ in range(size)],
                     headers_apart, pairs):
            cuts = cuts[:next(n for n in range(len(cuts) + 1) if sum(cuts[:n]) >= size)]
            cuts[-1] -= sum(cuts) - size
            self.assertEqual(self.run_stream(cuts), whole)
        # The log names each frame, so only the answers compare.
        for frame_size in (1, 9):
            self.assertEqual(self.run_stream([len(self.stream(frame_size))], frame_size=frame_size)[0], whole[0])

    def test_plain_requests_are_answered_and_logged_as_scripted_ones(self):
        size = len(self.stream())
        for sessions in (False, True):
            with self.subTest(sessions=sessions):
                plain = self.run_stream([size], sessions=sessions)
                scripted = self.run_stream([size], {"action": "answer"}, sessions=sessions)
                self.assertEqual(plain, scripted)
                refusals = [e["code"] for e in plain[1] if e["kind"] == "refusal"]
                self.assertEqual(refusals, [403] * 8 if sessions else [1006, 1001, 1006])
