"""Block Get counts per file and the generated pattern files of download.py."""
import hashlib
import hmac
import struct

from test_portal import PortalProcessCase
from test_transfer import read_reply, send_request
from testportal import tlv

KEY = bytes(range(32))


def block_get(sock, seq, block_type, name):
    send_request(sock, seq, tlv.Message(40, [tlv.Int(4, 5), tlv.Int(2, block_type), name]))
    return tlv.Reader(read_reply(sock)[1]).read_all()


class DownloadCountsTest(PortalProcessCase):
    def test_pattern_file_chunks_and_gets_per_file(self):
        put = self.command(cmd="cloudfs_put_pattern", folder=5, key=KEY.hex(), path="Docs", name="p", size=40,
                           chunk_size=16, chunks_per_map=2, seed=7)
        self.assertEqual((put["chunks"], len(put["maps"])), (3, 2))
        units = [struct.pack("<QQ", 7, k) for k in range(3)]
        expected = [units[0], units[1], units[2][:8]]
        ids = [hmac.new(KEY, data, hashlib.sha1).digest() for data in expected]
        with self.connect() as sock:
            self.assertEqual(block_get(sock, 1, 0, ids[0]), b"\x01" + expected[0])
            self.assertEqual(block_get(sock, 2, 0, ids[0]), b"\x01" + expected[0])
            self.assertEqual(block_get(sock, 3, 0, ids[2]), b"\x01" + expected[2])
            records = block_get(sock, 4, 1, put["maps"][1].encode())
        self.assertEqual(records, ids[2] + (8).to_bytes(3, "big"))
        gets = self.command(cmd="cloudfs_file_gets", folder=5, path="Docs", name="p")
        self.assertEqual((gets["chunks"], gets["maps"]), ([2, 0, 1], [0, 1]))
        self.command(cmd="cloudfs_block_gets", folder=5, reset=True)
        gets = self.command(cmd="cloudfs_file_gets", folder=5, path="Docs", name="p")
        self.assertEqual((gets["chunks"], gets["maps"]), ([0, 0, 0], [0, 0]))
        self.assertIn("error", self.command(cmd="cloudfs_file_gets", folder=5, path="Docs", name="none"))

    def test_file_get_larger_than_the_stream_window_arrives_whole_before_the_next_reply(self):
        size = 24 * 65536 * 8 + 5
        self.command(cmd="cloudfs_put_pattern", folder=5, key=KEY.hex(), path="Docs", name="big", size=size,
                     chunk_size=65536, chunks_per_map=8, seed=3)
        expected = b"".join(struct.pack("<QQ", 3, k) * 4096 for k in range(size // 65536 + 1))[:size]
        file_get = tlv.Message(200, [tlv.Int(4, 5), tlv.Int(8, 0), tlv.Int(8, size), tlv.tag(201, "Docs"),
                                     tlv.tag(200, "big"), tlv.tag(202, "")])
        with self.connect() as sock:
            sock.settimeout(60)
            send_request(sock, 1, file_get)
            send_request(sock, 2, tlv.Message(40, [tlv.Int(4, 5), tlv.Int(2, 0), b"none"]))
            seq, data = read_reply(sock)
            reader = tlv.Reader(data)
            pieces = []
            while not reader.at_end:
                pieces.append(reader.message().read_all()[1:])
            self.assertEqual((seq, reader.type, len(pieces), b"".join(pieces) == expected),
                             (1, 200, size // 65536 + 1, True))
            self.assertEqual(read_reply(sock)[0], 2)


class CopyFileTest(PortalProcessCase):
    def test_a_copy_has_the_maps_of_the_newest_version_under_any_name(self):
        self.command(cmd="cloudfs_put_pattern", folder=6, key=KEY.hex(), path="Docs", name="p", size=40,
                     chunk_size=16, seed=7, attributes="Size=40\n")
        self.command(cmd="cloudfs_copy_file", folder=6, from_path="Docs", from_name="p", path="Docs/..",
                     name="../x", attributes="Size=40\nType=symLink\n")
        files = {(f["path"], f["name"]): f["versions"][-1]
                 for f in self.command(cmd="cloudfs_store", folder=6, payloads=False)["store"]["files"]}
        source, copy = files[("Docs", "p")], files[("Docs/..", "../x")]
        self.assertEqual((copy["maps"], copy["attributes"]), (source["maps"], "Size=40\nType=symLink\n"))
        self.assertNotEqual(copy["md5"], source["md5"])
        self.assertIn("error", self.command(cmd="cloudfs_copy_file", folder=6, from_path="Docs", from_name="none",
                                            path="Docs", name="y"))


class MapListTest(PortalProcessCase):
    def test_get_metadata_lists_every_map_file_with_the_bytes_it_covers(self):
        # One map file, and a list of several segments (about 60 bytes an entry, 16 KiB a segment).
        for name, size, chunk_size, per_map in (("one", 40, 16, 8), ("many", 16 * 1200 + 5, 16, 1)):
            with self.subTest(name):
                put = self.command(cmd="cloudfs_put_pattern", folder=5, key=KEY.hex(), path="Docs", name=name,
                                   size=size, chunk_size=chunk_size, chunks_per_map=per_map, seed=2)
                covered = [per_map * chunk_size] * (len(put["maps"]) - 1)
                covered.append(size - sum(covered))
                with self.connect() as sock:
                    send_request(sock, 1, tlv.Message(135, [tlv.Int(4, 5), tlv.tag(201, "Docs"),
                                                            tlv.tag(200, name), tlv.tag(202, "")]))
                    reader = tlv.Reader(read_reply(sock)[1])
                listed = reader.message()
                entries = []
                while not listed.at_end:
                    entries.append((listed.tag(229).decode(), listed.tag(230), int(listed.tag(231))))
                self.assertEqual((reader.type, listed.type), (135, 228))
                self.assertEqual(entries, [(map_name, b"true", length)
                                           for map_name, length in zip(put["maps"], covered)])
