#!/usr/bin/python3
"""The ClickHouse endpoint of scripts/ against its engine, over HTTP as the service uses it.

Starts an endpoint of its own (the shared one holds other tests' rows). Rows carry current
timestamps: the tables' TTL drops rows older than the retention already at insert.
"""

import base64
import gzip
import http.client
import os
import re
import secrets
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BACKENDS = os.path.join(SOURCE_DIR, "scripts", "backends")
ENDPOINT = os.path.join(SOURCE_DIR, "scripts", "clickhouse-endpoint")
# The single-node schema exactly as the service creates it (the golden text of its schema tests).
SCHEMA = os.path.join(SOURCE_DIR, "tests", "clickhouse", "golden", "single_node.sql")


# RowBinary, written out here independently of the service and of the endpoint.
def leb128(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def rb_string(s):
    b = s.encode("utf-8") if isinstance(s, str) else s
    return leb128(len(b)) + b


def rb_array(items, encode):
    return leb128(len(items)) + b"".join(encode(i) for i in items)


def switch_row(user_id, value, ts):
    return rb_string(user_id) + struct.pack("<Hq", value, ts)


def alarm_record_row(r):
    return (rb_string(r["alarm_id"]) + rb_string(r["id"]) + struct.pack("<B", r["level"]) + rb_string(r["status"]) +
            rb_array(r["position"], lambda v: struct.pack("<d", v)) + struct.pack("<HH", r["area"], r["fence"]) +
            rb_array(r["users"], rb_string) + rb_array(r["macs"], lambda v: struct.pack("<Q", v)) +
            struct.pack("<fqq", r["data"], r["created_at"], r["updated_at"]))


def alarm_action_row(record_id, status, remark, created_at):
    return rb_string(record_id) + rb_string(status) + rb_string(remark) + struct.pack("<q", created_at)


def now_ms():
    return int(time.time() * 1000)


def lz4_tool(args, data):
    return subprocess.run(["lz4"] + args, input=data, capture_output=True, check=True).stdout


ERROR_BODY = re.compile(rb"^Code: (\d+)\. DB::Exception: .+\n$", re.DOTALL)


class Endpoint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        fd, cls.env_file = tempfile.mkstemp(prefix="twc-endpoint-it-", suffix=".env")
        os.close(fd)
        subprocess.run([BACKENDS, "start", "--env-file", cls.env_file, "--owner-pid", str(os.getpid()),
                        "clickhouse"], check=True)
        with open(cls.env_file) as f:
            uri = dict(line.strip().split("=", 1) for line in f if "=" in line)["TWC_TEST_CLICKHOUSE_URI"]
        u = urllib.parse.urlsplit(uri)
        cls.host, cls.port, cls.user, cls.password = u.hostname, u.port, u.username, u.password
        cls.conn = http.client.HTTPConnection(cls.host, cls.port, timeout=30)
        with open(SCHEMA, encoding="utf-8") as f:
            cls.schema = [s.strip() for s in f.read().split(";") if s.strip()]
        for statement in cls.schema:
            status, _, body = cls.request(statement.encode())
            assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        subprocess.run([BACKENDS, "stop", "--env-file", cls.env_file], check=True)
        os.unlink(cls.env_file)

    @classmethod
    def request(cls, body=b"", params=None, headers=None, method="POST", auth=True):
        """One request on the shared keep-alive connection; (status, headers, body)."""
        h = dict(headers or {})
        if auth:
            h.setdefault("X-ClickHouse-User", cls.user)
            h.setdefault("X-ClickHouse-Key", cls.password)
        path = "/" + ("?" + urllib.parse.urlencode(params) if params else "")
        cls.conn.request(method, path, body=body if method == "POST" else None, headers=h)
        r = cls.conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()

    def ok(self, body=b"", **kw):
        status, headers, out = self.request(body, **kw)
        self.assertEqual(status, 200, out)
        return out

    # -------------------------------------------------------------------------------------

    def test_single_node_schema_runs_and_runs_again(self):
        for statement in self.schema:  # a restart runs every statement again
            self.ok(statement.encode())
        tables = self.ok(params={"query": "SHOW TABLES FROM tarnvale"}, method="GET")
        self.assertEqual(tables.decode().split(),
                         ["alarm_actions", "alarm_records", "area_switches", "fence_switches", "mv_alarm_update"])

    def test_rowbinary_insert_and_select_round_trip(self):
        ts = now_ms()
        # A body whose first byte is a line feed (a 10-byte user) or a blank (a 32-byte user) must
        # reach the engine intact: the data starts right after the first line feed after FORMAT.
        # Blank lines inside the rows (a user holding them, a time whose bytes form one) are data too.
        users = ["abcdefghij", "B" * 32, "u1", "C" * 200, "工人", "x\n\ny", "z\n \t\n"]
        rows = [switch_row(u, area, ts + i) for i, (u, area) in enumerate(zip(users, [3, 65535, 0, 7, 12, 10, 2570]))]
        expected = b"".join(row for _, row in sorted(zip((u.encode() for u in users), rows)))
        cases = [
            ("area_switches", {"query": "INSERT INTO tarnvale.area_switches(`user_id`,`area`,`ts`) FORMAT RowBinary"},
             b"".join(rows)),
            ("fence_switches", {},
             b"INSERT INTO tarnvale.fence_switches(`user_id`,`fence`,`ts`) FORMAT RowBinary\n" + b"".join(rows[1:] + rows[:1])),
        ]
        for table, params, body in cases:
            with self.subTest(table=table):
                self.assertEqual(self.ok(body, params=params), b"")
                got = self.ok(params={"database": "tarnvale", "query":
                                      "SELECT * FROM %s WHERE ts >= %d AND ts < %d ORDER BY user_id FORMAT RowBinary"
                                      % (table, ts, ts + len(rows))}, method="GET")
                self.assertEqual(got, expected)

    def test_final_sees_the_views_new_version_after_an_action(self):
        created = now_ms() - 5000
        record = {"alarm_id": "fall", "id": secrets.token_hex(12), "level": 2, "status": "pending",
                  "position": [116.5, 39.25, 3.0], "area": 4, "fence": 5, "users": ["w1", "w2"], "macs": [42, 2**64 - 1],
                  "data": 0.5, "created_at": created, "updated_at": created}
        insert_record = b"INSERT INTO tarnvale.alarm_records(`alarm_id`,`id`,`level`,`status`,`position`,`area`,`fence`,`users`,`macs`,`data`,`created_at`,`updated_at`) FORMAT RowBinary"
        self.ok(alarm_record_row(record), params={"query": insert_record})
        select = {"database": "tarnvale",
                  "query": "SELECT * FROM alarm_records FINAL WHERE id = '%s' FORMAT RowBinary" % record["id"]}
        self.assertEqual(self.ok(params=select, method="GET"), alarm_record_row(record))

        acted = created + 3000
        self.ok(alarm_action_row(record["id"], "resolved", "checked on site", acted),
                params={"query": "INSERT INTO tarnvale.alarm_actions(`record_id`,`status`,`remark`,`created_at`) FORMAT RowBinary"})
        self.assertEqual(self.ok(params=select, method="GET"),
                         alarm_record_row(dict(record, status="resolved", updated_at=acted)))

        # The statistics read: grouping sets over the final versions.
        counts = self.ok(params={"database": "tarnvale", "query":
                                 "SELECT multiIf(GROUPING(status) = 0, 'status', GROUPING(level) = 0, 'level', 'unknown') AS dimension, "
                                 "multiIf(GROUPING(status) = 0, toString(status), GROUPING(level) = 0, toString(level), 'unknown') AS value, "
                                 "count(*) AS count FROM alarm_records FINAL where created_at >= %d and created_at <= %d "
                                 "GROUP BY GROUPING SETS ((status), (level)) ORDER BY dimension" % (created, created)}, method="GET")
        self.assertEqual(counts, b"level\t2\t1\nstatus\tresolved\t1\n")

    def test_compression_both_ways(self):
        cases = [
            ("lz4", lambda b: lz4_tool(["-c"], b), lambda b: lz4_tool(["-dc"], b)),
            ("gzip", gzip.compress, gzip.decompress),
        ]
        for i, (encoding, compress, decompress) in enumerate(cases):
            with self.subTest(encoding=encoding):
                ts = now_ms() + i * 100
                rows = b"".join(switch_row("z%d-%d" % (i, n), n, ts + n) for n in range(50))
                self.ok(compress(rows), params={"query": "INSERT INTO tarnvale.area_switches(`user_id`,`area`,`ts`) FORMAT RowBinary"},
                        headers={"Content-Encoding": encoding})
                query = "SELECT * FROM tarnvale.area_switches WHERE ts >= %d AND ts < %d ORDER BY ts FORMAT RowBinary" % (ts, ts + 50)
                status, headers, body = self.request(params={"query": query, "enable_http_compression": "1"},
                                                     headers={"Accept-Encoding": encoding}, method="GET")
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-encoding"), encoding)
                self.assertEqual(decompress(body), rows)
                # Without the setting the answer is plain, whatever the client accepts.
                status, headers, body = self.request(params={"query": query}, headers={"Accept-Encoding": encoding}, method="GET")
                self.assertNotIn("content-encoding", headers)
                self.assertEqual(body, rows)

    def test_credentials(self):
        right, wrong = self.password, self.password + "x"
        basic = lambda u, p: {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (u, p)).encode()).decode()}
        cases = [
            ("headers", {"X-ClickHouse-User": self.user, "X-ClickHouse-Key": right}, {}, 200),
            ("parameters", {}, {"user": self.user, "password": right}, 200),
            ("basic auth", basic(self.user, right), {}, 200),
            ("wrong key", {"X-ClickHouse-User": self.user, "X-ClickHouse-Key": wrong}, {}, 403),
            ("wrong user", {"X-ClickHouse-User": "default", "X-ClickHouse-Key": right}, {}, 403),
            ("wrong password parameter", {}, {"user": self.user, "password": wrong}, 403),
            ("wrong basic auth", basic(self.user, wrong), {}, 403),
            ("no credentials", {}, {}, 403),
        ]
        for name, headers, params, want in cases:
            with self.subTest(name):
                status, h, body = self.request(params=dict(params, query="SELECT 7"), headers=headers, method="GET", auth=False)
                self.assertEqual(status, want, body)
                if want == 200:
                    self.assertEqual(body, b"7\n")
                else:
                    self.assertEqual(h.get("x-clickhouse-exception-code"), "516")
                    self.assertRegex(body, rb"^Code: 516\. DB::Exception: .*Authentication failed")
                    self.assertNotIn(wrong.encode(), body)

    def test_error_answers(self):
        cases = [
            ("syntax", "POST", "SELEC 1", 400, 62),
            ("unknown table", "POST", "SELECT * FROM tarnvale.no_such_table", 404, 60),
            ("unknown database", "GET", "SELECT 1", 404, 81),
            ("write over GET", "GET", "CREATE TABLE tarnvale.t (a UInt8) ENGINE = Memory", 403, 164),
        ]
        for name, method, statement, want_status, want_code in cases:
            with self.subTest(name):
                params = {"query": statement}
                if name == "unknown database":
                    params["database"] = "no_such_db"
                status, headers, body = self.request(body=b"", params=params, method=method)
                self.assertEqual(status, want_status, body)
                self.assertEqual(headers.get("x-clickhouse-exception-code"), str(want_code))
                m = ERROR_BODY.match(body)
                self.assertIsNotNone(m, body)
                self.assertEqual(int(m.group(1)), want_code)
        # The connection stays usable after errors.
        self.assertEqual(self.ok(b"SELECT 1"), b"1\n")

    def test_database_and_default_format_are_per_request(self):
        self.assertEqual(self.ok(b"SELECT currentDatabase()", params={"database": "tarnvale"}), b"tarnvale\n")
        self.assertEqual(self.ok(b"SELECT currentDatabase()"), b"default\n")
        self.assertEqual(self.ok(b"SELECT 1 AS x", params={"default_format": "JSONEachRow"}), b'{"x":1}\n')
        self.assertEqual(self.ok(b"SELECT 1 AS x FORMAT CSV", params={"default_format": "JSONEachRow"}), b"1\n")

    def test_ping(self):
        status, _, body = self.request(method="GET", auth=False, headers={})
        self.assertEqual((status, body), (200, b"Ok.\n"))
        self.conn.request("GET", "/ping")
        r = self.conn.getresponse()
        self.assertEqual((r.status, r.read()), (200, b"Ok.\n"))

    def test_malformed_lengths_get_400_at_once(self):
        cases = [
            ("Content-Length: abc", b""),
            ("Content-Length: -1", b""),
            ("Content-Length: 1e3", b"SELECT 1"),
            ("Transfer-Encoding: chunked", b"zz\r\nSELECT 1\r\n0\r\n\r\n"),
            ("Transfer-Encoding: chunked", b"-8\r\nSELECT 1\r\n0\r\n\r\n"),
        ]
        for header, body in cases:
            with self.subTest(header=header, body=body):
                with socket.create_connection((self.host, self.port), timeout=5) as s:
                    started = time.monotonic()
                    s.sendall(("POST / HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n" % header).encode() + body)
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        got = s.recv(4096)
                        if not got:
                            break
                        answer += got
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
                    self.assertLess(time.monotonic() - started, 3)


class EngineCache(unittest.TestCase):
    def test_a_changed_cached_library_is_refused(self):
        with tempfile.TemporaryDirectory() as cache:
            with open(ENDPOINT, encoding="utf-8") as f:
                version = re.search(r'^ENGINE_VERSION = "([^"]+)"', f.read(), re.M).group(1)
            os.makedirs(os.path.join(cache, "chdb-" + version))
            with open(os.path.join(cache, "chdb-" + version, "libchdb.so"), "wb") as f:
                f.write(b"\x7fELF not the engine")
            run = subprocess.run([ENDPOINT, "--fetch-only"], env=dict(os.environ, TWC_CHDB_CACHE=cache),
                                 capture_output=True, timeout=60)
            self.assertNotEqual(run.returncode, 0, run.stdout)
            self.assertIn(b"has sha512", run.stderr)


if __name__ == "__main__":
    unittest.main()
