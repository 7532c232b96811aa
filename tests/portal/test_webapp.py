"""Checks of the web application's form reader, run by CTest with the other
portal checks."""
import unittest

from testportal import webapp


def form(boundary, fields, filename, data):
    body = b""
    for name, value in fields:
        body += b"--" + boundary + b'\r\nContent-Disposition: form-data; name="' + name + b'"\r\n\r\n' + value + b"\r\n"
    body += (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="Filename"; filename="' + filename +
             b'"\r\nContent-Type: application/octet-stream\r\n\r\n' + data)
    return body + b"\r\n--" + boundary + b"--"


class MultipartTest(unittest.TestCase):
    def test_fields_and_file_part(self):
        data = b"a\r\n--+++++\r\nb"
        parts = webapp._multipart(form(b"+++++x1", [(b"name", b"r.txt"), (b"fullpath", b"https://h/r.txt")],
                                       b"r.txt", data), b"+++++x1")
        self.assertEqual([(n, v) for n, v, _ in parts[:-1]], [("name", b"r.txt"), ("fullpath", b"https://h/r.txt")])
        self.assertEqual(parts[-1], ("Filename", data, "r.txt"))

    def test_broken_forms_are_refused(self):
        good = form(b"B", [(b"name", b"x")], b"x", b"data")
        for body in (good[:-2], b"junk" + good, good.replace(b"\r\n\r\n", b"\r\n", 1)):
            self.assertIsNone(webapp._multipart(body, b"B"), body)


if __name__ == "__main__":
    unittest.main()
