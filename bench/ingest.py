#!/usr/bin/python3
"""Ingest benchmark of the service: reports/s, Redis bound, alarm latency, RSS and CPU.

Run through bench/run, which builds the Release binary and starts the back-ends; this script
expects their URIs in the environment (TWC_TEST_REDIS_URI, TWC_TEST_MQTT_URI,
TWC_TEST_CLICKHOUSE_URI) and the binary as its first argument.

Every report is one MQTT message with one position item, published with QoS 1 to the service's
input topic. A round ends when the state written for the round's last report is in Redis: the
service handles reports strictly in order, so every earlier report of the round is done then.
"""

import argparse
import json
import multiprocessing
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PREFIX = "bench"
# On the 3-node cluster of scripts/backends (slots split in three equal ranges) the binding, the
# user and the cache hash each sit on another node (slots 16220, 129 and 9230).
BINDING = "bench:binding_reverse"
USERS = "bench:user_table"
INPUT_TOPIC = "bench/in"
ALARM_TOPIC = "bench/alarm"


# ------------------------------------------------------------------------------------------
# Redis: a few commands over one RESP2 socket, pipelined.

class Redis:
    def __init__(self, uri):
        u = urllib.parse.urlparse(uri)
        self.sock = socket.create_connection((u.hostname, u.port or 6379))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    @staticmethod
    def encode(args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(a), a))
        return b"".join(out)

    def _line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.sock.recv(1 << 16)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.sock.recv(1 << 16)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        raise RuntimeError("unexpected reply %r" % line)

    def pipeline(self, commands):
        self.sock.sendall(b"".join(self.encode(c) for c in commands))
        return [self._reply() for _ in commands]

    def call(self, *args):
        return self.pipeline([args])[0]


def key_slot(key):
    """The Redis Cluster slot of a key: CRC16 (XMODEM) of the key, or of its hash tag, mod 16384."""
    key = key if isinstance(key, bytes) else str(key).encode()
    start = key.find(b"{")
    if start >= 0:
        end = key.find(b"}", start + 1)
        if end > start + 1:
            key = key[start + 1:end]
    crc = 0
    for byte in key:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc % 16384


class ClusterRedis:
    """The same few commands on a Redis Cluster: each command goes to the node of its first key
    (keyless ones to the first node); a pipeline is written to all its nodes, then read."""

    def __init__(self, uris):
        self.nodes = {}
        first = Redis(uris.split(",")[0])
        self.first = first
        self.slots = [None] * 16384
        for start, end, node, *_ in first.call("CLUSTER", "SLOTS"):
            address = (node[0].decode() or "127.0.0.1", node[1])
            if address not in self.nodes:
                self.nodes[address] = Redis("redis://%s:%d" % address)
            for slot in range(start, end + 1):
                self.slots[slot] = self.nodes[address]

    def node_of(self, command):
        return self.slots[key_slot(command[1])] if len(command) > 1 and command[0] not in ("INFO", "CONFIG") \
            else self.first

    def pipeline(self, commands):
        routed = [self.node_of(c) for c in commands]
        for node in set(routed):
            node.sock.sendall(b"".join(Redis.encode(c) for c, n in zip(commands, routed) if n is node))
        replies = {}
        for node in set(routed):
            for i in [i for i, n in enumerate(routed) if n is node]:
                replies[i] = node._reply()
        return [replies[i] for i in range(len(commands))]

    def call(self, *args):
        return self.pipeline([args])[0]


# ------------------------------------------------------------------------------------------
# MQTT 3.1.1: a publisher with QoS 1 and a subscriber, just enough for the benchmark.

def mqtt_string(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def mqtt_packet(first, body):
    n, length = len(body), b""
    while True:
        byte = n % 128
        n //= 128
        length += bytes([byte | (0x80 if n else 0)])
        if not n:
            break
    return bytes([first]) + length + body


class Mqtt:
    def __init__(self, uri, client_id):
        u = urllib.parse.urlparse(uri)
        self.sock = socket.create_connection((u.hostname, u.port or 1883))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        body = mqtt_string("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 60) + mqtt_string(client_id)
        self.sock.sendall(mqtt_packet(0x10, body))
        self.buf = b""
        kind, payload = self.read_packet()
        if kind >> 4 != 2 or payload[1] != 0:
            raise RuntimeError("MQTT connection refused")
        self.next_id = 1
        self.unacked = 0
        self.lock = threading.Condition()
        self.on_publish = None

    def read_packet(self):
        while True:
            if len(self.buf) >= 2:
                n, mult, i = 0, 1, 1
                complete = False
                while i < len(self.buf):
                    b = self.buf[i]
                    n += (b & 0x7F) * mult
                    mult *= 128
                    i += 1
                    if not b & 0x80:
                        complete = True
                        break
                if complete and len(self.buf) >= i + n:
                    first, body = self.buf[0], self.buf[i:i + n]
                    self.buf = self.buf[i + n:]
                    return first, body
            data = self.sock.recv(1 << 16)
            if not data:
                raise RuntimeError("MQTT connection closed")
            self.buf += data

    def reader(self):
        """Reads PUBACKs (and publishes for a subscriber) until the socket closes."""
        try:
            while True:
                first, body = self.read_packet()
                kind = first >> 4
                if kind == 4:  # PUBACK
                    with self.lock:
                        self.unacked -= 1
                        self.lock.notify_all()
                elif kind == 3 and self.on_publish:
                    tlen = struct.unpack("!H", body[:2])[0]
                    offset = 2 + tlen + (2 if (first >> 1) & 3 else 0)
                    self.on_publish(body[2:2 + tlen].decode(), body[offset:], time.perf_counter())
        except (OSError, RuntimeError):
            pass

    def start_reader(self):
        threading.Thread(target=self.reader, daemon=True).start()

    def publish_packet(self, topic, payload):
        pid = self.next_id
        self.next_id = self.next_id % 65535 + 1
        return mqtt_packet(0x32, mqtt_string(topic) + struct.pack("!H", pid) + payload)

    def send(self, packets, window=1000):
        """QoS 1 publishes, at most `window` unacknowledged."""
        with self.lock:
            while self.unacked + len(packets) > max(window, len(packets)):
                self.lock.wait()
            self.unacked += len(packets)
        self.sock.sendall(b"".join(packets))

    def drain(self):
        with self.lock:
            while self.unacked > 0:
                self.lock.wait()

    def subscribe(self, topic):
        self.sock.sendall(mqtt_packet(0x82, struct.pack("!H", 1) + mqtt_string(topic) + bytes([0])))


def report(mac, ts, sos=0, area=1, fence=1):
    item = {"mac": mac, "ts": ts, "located_by": 1, "reliability": 90, "sos": sos, "battery": 80,
            "area": area, "fence": fence, "latitude": 31.2304, "longitude": 121.4737, "height": 2.5,
            "speed": 0.4, "custom_data": [36.6, 71.0]}
    return json.dumps({"type": "position", "data": [item]}, separators=(",", ":")).encode()


# ------------------------------------------------------------------------------------------

class Service:
    def __init__(self, binary, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def usage(self):
        """(RSS in MB, user+system CPU seconds) of the running service."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024.0
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return rss, (int(fields[11]) + int(fields[12])) / tick

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def wait_for_ts(redis, mac, ts, timeout=120.0):
    field = str(mac)
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        text = redis.call("HGET", PREFIX + ":cache", field)
        if text is not None and json.loads(text).get("ts") == ts:
            return time.perf_counter()
        time.sleep(0.0005)
    raise RuntimeError("the service did not store report ts=%d of device %d in time" % (ts, mac))


def stored_with_ts(redis, macs, ts):
    """How many of the devices have the state of the report with this ts."""
    found = 0
    for start in range(0, len(macs), 1000):
        texts = redis.call("HMGET", PREFIX + ":cache", *macs[start:start + 1000])
        found += sum(1 for t in texts if t is not None and json.loads(t).get("ts") == ts)
    return found


def full_speed_round(redis, pub, macs, ts):
    packets = [pub.publish_packet(INPUT_TOPIC, report(m, ts)) for m in macs]
    start = time.perf_counter()
    for i in range(0, len(packets), 200):
        pub.send(packets[i:i + 200], window=2000)
    end = wait_for_ts(redis, macs[-1], ts)
    pub.drain()
    missing = len(macs) - stored_with_ts(redis, macs, ts)
    if missing:
        raise RuntimeError("%d of %d reports of the round were not stored (lost on the way?)" % (missing, len(macs)))
    return len(macs) / (end - start)


def paced(pub, packets, rate):
    """Publishes at `rate` messages/s; returns each message's send time."""
    sent = []
    start = time.perf_counter()
    for i, p in enumerate(packets):
        due = start + i / rate
        now = time.perf_counter()
        if due > now:
            time.sleep(due - now)
        sent.append(time.perf_counter())
        pub.send([p], window=5000)
    return sent


def percentile(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def redis_bound(redis_uri):
    u = urllib.parse.urlparse(redis_uri)
    out = subprocess.run(["redis-benchmark", "-h", u.hostname, "-p", str(u.port), "-c", "1", "-n", "100000",
                          "-t", "hset", "-q"], capture_output=True, text=True, check=True).stdout
    # "HSET: 21052.63 requests per second, p50=0.039 msec"
    for part in out.replace("\r", "\n").split("\n"):
        if part.startswith("HSET:") and "requests per second" in part:
            return float(part.split()[1])
    raise RuntimeError("no HSET rate in redis-benchmark output: %r" % out)


def command_usec(redis, name):
    info = redis.call("INFO", "commandstats").decode()
    for line in info.split("\r\n"):
        if line.startswith("cmdstat_%s:" % name):
            pairs = dict(kv.split("=") for kv in line.split(":", 1)[1].split(","))
            return float(pairs["usec_per_call"]), int(pairs["calls"])
    return None, 0


def seed(redis, devices):
    for key in (BINDING, USERS, PREFIX + ":cache", "%s:cache:expiry{%s:cache}" % (PREFIX, PREFIX),
                "{%s:cache}:expiry" % PREFIX):
        redis.call("DEL", key)
    for start in range(0, len(devices), 1000):
        chunk = devices[start:start + 1000]
        redis.pipeline([["HSET", BINDING, m, "user-%d" % m] for m in chunk] +
                       [["HSET", USERS, "user-%d" % m, '{"name":"W","group":"g%d"}' % (m % 10)] for m in chunk])


# One SOS rule for every group and at any time, without a repeat window: each rising SOS button
# bit raises an alarm.
SOS_RULE = ('{"id":"bench-sos","level":2,"time_window_ms":0,"cron":null,"data":{"Individual":{"Sos":{}}},'
            '"extra":null,"groups":null,"sound":null,"tts":null}')


def seed_rules(redis, with_sos):
    for key in (PREFIX + ":alarm", PREFIX + ":alarm_time_window"):
        redis.call("DEL", key)
    if with_sos:
        redis.call("HSET", PREFIX + ":alarm", "bench-sos", SOS_RULE)


def take_backends(args, workdir_prefix):
    """The back-end URIs from the environment (bench/run sets them), a work folder and the marker device."""
    args.redis = os.environ["TWC_TEST_REDIS_URI"]
    args.redis_cluster = os.environ.get("TWC_TEST_REDIS_CLUSTER_URI")
    args.mqtt = os.environ["TWC_TEST_MQTT_URI"]
    args.clickhouse = os.environ["TWC_TEST_CLICKHOUSE_URI"]
    args.workdir = tempfile.mkdtemp(prefix=workdir_prefix)
    args.marker = 999_000_000


def run_service(args, env_extra, log_name):
    env = dict(os.environ)
    env.update({
        "TWC_REDIS_URI": ",".join(u + "?protocol=resp3" for u in args.redis.split(",")),
        "TWC_REDIS_DB": PREFIX,
        "TWC_REDIS_BINDING_REVERSE_TABLE": BINDING,
        "TWC_REDIS_USER_TABLE": USERS,
        "TWC_MQTT_URI": args.mqtt + "?topic=" + urllib.parse.quote(INPUT_TOPIC, safe=""),
        "TWC_CLICKHOUSE_URI": args.clickhouse,
        "TWC_ALARM_TOPIC": ALARM_TOPIC,
        "TWC_HTTP_PORT": str(free_port()),
        "NO_COLOR": "1",
    })
    env.update(env_extra)
    service = Service(args.binary, env, os.path.join(args.workdir, log_name))
    service.http_port = int(env["TWC_HTTP_PORT"])
    return service


def free_port():
    """A port below the ephemeral range, where no outgoing connection takes it first."""
    backends = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "backends")
    return int(subprocess.check_output([backends, "port"], text=True))


def wait_subscribed(redis, pub, mac):
    """Publishes a marker report until the service stores it: the service is connected."""
    ts = 1
    deadline = time.time() + 60
    while time.time() < deadline:
        pub.send([pub.publish_packet(INPUT_TOPIC, report(mac, ts))])
        try:
            wait_for_ts(redis, mac, ts, timeout=0.5)
            return
        except RuntimeError:
            ts += 1
    raise RuntimeError("the service never handled a report; see its log")


def throughput(args, redis, log_level, devices, rounds):
    service = run_service(args, {"TWC_LOG": log_level}, "service-%s.log" % log_level)
    try:
        pub = Mqtt(args.mqtt, "bench-pub-%d" % os.getpid())
        pub.start_reader()
        seed(redis, devices + [args.marker])
        wait_subscribed(redis, pub, args.marker)
        rss0, cpu0 = service.usage()
        base = int(time.time() * 1000)
        new_rate = full_speed_round(redis, pub, devices, base)
        known = []
        for r in range(rounds):
            known.append(full_speed_round(redis, pub, devices, base + 1 + r))
        rss, cpu = service.usage()
        per_report_us = (cpu - cpu0) / (len(devices) * (rounds + 1)) * 1e6
        return {"new": new_rate, "known": sorted(known)[len(known) // 2], "known_all": known, "rss_mb": rss,
                "rss_start_mb": rss0, "cpu_us_per_report": per_report_us}
    finally:
        service.stop()


def every_device_known(args, redis, devices, client_id):
    """A publisher to the running service, after one full-speed round: (publisher, that round's ts)."""
    pub = Mqtt(args.mqtt, "%s-%d" % (client_id, os.getpid()))
    pub.start_reader()
    seed(redis, devices + [args.marker])
    wait_subscribed(redis, pub, args.marker)
    ts = int(time.time() * 1000)
    full_speed_round(redis, pub, devices, ts)
    return pub, ts


def fixed_rates(args, redis, devices, rates, seconds):
    service = run_service(args, {"TWC_LOG": "error"}, "service-rates.log")
    out = []
    try:
        pub, ts = every_device_known(args, redis, devices, "bench-rate")
        for rate in rates:
            ts += 1
            n = int(rate * seconds)
            macs = [devices[i % len(devices)] for i in range(n)]
            packets = [pub.publish_packet(INPUT_TOPIC, report(m, ts)) for m in macs]
            _, cpu0 = service.usage()
            sent = paced(pub, packets, rate)
            done = wait_for_ts(redis, macs[-1], ts)
            _, cpu = service.usage()
            out.append({"rate": rate, "achieved": n / (sent[-1] - sent[0]), "lag_ms": (done - sent[-1]) * 1e3,
                        "cpu_share": (cpu - cpu0) / (done - sent[0]), "cpu_us_per_report": (cpu - cpu0) / n * 1e6})
            pub.drain()
    finally:
        service.stop()
    return out


DROPPED_TOPIC = "$SYS/broker/publish/messages/dropped"


class DroppedCounter:
    """The broker's count of messages it threw away (a subscriber's queue full), as published on
    its $SYS topic. The broker publishes it only when it changed, at most every sys_interval (10 s
    by default), retained for 60 s: a count that was never published since this script subscribed
    is taken as the one before (0 on a broker started for this run, as bench/run does)."""

    def __init__(self, mqtt_uri):
        self.sub = Mqtt(mqtt_uri, "bench-sys-%d" % os.getpid())
        self.values = []
        self.lock = threading.Lock()
        self.sub.on_publish = self._got
        self.sub.start_reader()
        self.sub.subscribe(DROPPED_TOPIC)

    def _got(self, topic, payload, at):
        if topic == DROPPED_TOPIC:
            with self.lock:
                self.values.append(int(payload))

    def value_after(self, seconds, otherwise=0):
        """The last value published until `seconds` from now, else `otherwise`."""
        time.sleep(seconds)
        with self.lock:
            return self.values[-1] if self.values else otherwise


def sustained(args, redis, devices, rate, seconds, dropped):
    """Reports paced at `rate` for `seconds`, the devices in turn; how many the broker dropped on
    the way to the service, how far behind the service was at the end, and its CPU."""
    service = run_service(args, {"TWC_LOG": "error"}, "service-sustained.log")
    try:
        pub, ts = every_device_known(args, redis, devices, "bench-sustain")
        before = dropped.value_after(1.0)
        n = int(rate * seconds)
        # Each pass over the devices has a time of its own: the last report's is unique.
        macs = [devices[i % len(devices)] for i in range(n)]
        packets = [pub.publish_packet(INPUT_TOPIC, report(m, ts + 1 + i // len(devices))) for i, m in enumerate(macs)]
        _, cpu0 = service.usage()
        sent = paced(pub, packets, rate)
        try:
            done = wait_for_ts(redis, macs[-1], ts + 1 + (n - 1) // len(devices), timeout=30.0)
            lag_ms = (done - sent[-1]) * 1e3
        except RuntimeError:
            lag_ms = None  # the last report was dropped, or the service is far behind
        _, cpu = service.usage()
        pub.drain()
        after = dropped.value_after(12.0, before)  # past the broker's next refresh
        return {"rate": rate, "achieved": n / (sent[-1] - sent[0]), "dropped": after - before, "lag_ms": lag_ms,
                "cpu_us_per_report": (cpu - cpu0) / n * 1e6}
    finally:
        service.stop()


def alarm_subscriber(mqtt_uri, topic, conn):
    """Runs in its own process, so that no thread of the publisher delays the arrival stamps:
    subscribes, answers "ready", then stamps each alarm event until told to stop and sends back
    (arrival time, device) pairs."""
    sub = Mqtt(mqtt_uri, "bench-alarm-sub-%d" % os.getpid())
    sub.subscribe(topic + "/#")
    sub.subscribe(topic)
    got = []
    conn.send("ready")
    sub.sock.setblocking(False)
    while True:
        ready, _, _ = select.select([sub.sock, conn], [], [])
        if conn in ready:
            conn.recv()
            break
        try:
            while True:
                first, body = sub.read_packet()
                at = time.perf_counter()
                if first >> 4 == 3:
                    tlen = struct.unpack("!H", body[:2])[0]
                    offset = 2 + tlen + (2 if (first >> 1) & 3 else 0)
                    got.append((at, body[offset:]))
        except BlockingIOError:
            pass
    out = []
    for at, payload in got:
        try:
            event = json.loads(payload)
            items = ([event["item"]] if event.get("item") else []) + (event.get("items") or [])
            macs = {int(i["mac"]) for i in items if "mac" in i}
        except (ValueError, TypeError, AttributeError):
            macs = set()
        out.append((at, sorted(macs)))
    conn.send(out)


def stall_meter(conn):
    """Runs in its own process beside the alarm run: sleeps 1 ms at a time until told to stop and
    sends back how late each late wake-up was (ms). Late wake-ups of an idle process are the
    machine's own scheduling stalls, which delay the service, Redis and the broker alike."""
    late = []
    while not conn.poll():
        before = time.perf_counter()
        time.sleep(0.001)
        over = (time.perf_counter() - before - 0.001) * 1e3
        if over > 2:
            late.append(over)
    conn.recv()
    conn.send(late)


def start_stall_meter(ctx):
    here, there = ctx.Pipe()
    meter = ctx.Process(target=stall_meter, args=(there,), daemon=True)
    meter.start()
    return meter, here


def stop_stall_meter(started):
    """The late wake-ups over 5 ms the meter counted: (how many, the longest in ms)."""
    meter, here = started
    here.send("stop")
    late = here.recv()
    meter.join(5)
    return sum(1 for s in late if s > 5), max(late, default=0.0)


def by_device(arrivals, sent_at):
    """Latencies (ms) of the first arrival naming each device of `sent_at` (device -> send time),
    from (arrival time, devices) pairs."""
    sent_at = dict(sent_at)
    out = []
    for at, macs in arrivals:
        for m in macs:
            if m in sent_at:
                out.append((at - sent_at.pop(m)) * 1e3)
    return out


def spread(values):
    return {"n": len(values), "p50_ms": percentile(values, 50), "p99_ms": percentile(values, 99),
            "max_ms": max(values, default=float("nan"))}


def alarm_latency(args, redis, devices, rate, seconds):
    """Each report raises the SOS button bit of its device (its previous report had it off)."""
    seed(redis, devices + [args.marker])
    seed_rules(redis, True)
    service = run_service(args, {"TWC_LOG": "error"}, "service-alarms.log")
    ctx = multiprocessing.get_context("fork")
    here, there = ctx.Pipe()
    sub = ctx.Process(target=alarm_subscriber, args=(args.mqtt, ALARM_TOPIC, there), daemon=True)
    sub.start()
    try:
        if not here.poll(30) or here.recv() != "ready":
            raise RuntimeError("the alarm subscriber did not start")
        pub = Mqtt(args.mqtt, "bench-alarm-pub-%d" % os.getpid())
        pub.start_reader()
        wait_subscribed(redis, pub, args.marker)
        ts = int(time.time() * 1000)
        full_speed_round(redis, pub, devices, ts)      # every device known, SOS off
        # One report per device, each raising its SOS button bit: every report is a rise.
        n = min(int(rate * seconds), len(devices))
        packets = [pub.publish_packet(INPUT_TOPIC, report(devices[i], ts + 1, sos=1)) for i in range(n)]
        time.sleep(0.5)
        meter = start_stall_meter(ctx)
        sent = paced(pub, packets, rate)
        time.sleep(1.0)
        here.send("stop")
        events = here.recv()
        stalls, longest_stall = stop_stall_meter(meter)
        sent_at = {devices[i]: sent[i] for i in range(n)}
        lat = []
        for at, macs in events:
            for m in macs:
                if m in sent_at:
                    lat.append(((at - sent_at.pop(m)) * 1e3, at - sent[0]))
        if not lat:
            return {"events": 0}
        values = [l for l, _ in lat]
        if args.latency_file:
            with open(args.latency_file, "w") as f:
                f.write("# first rise sent at %.6f (monotonic clock)\n" % sent[0])
                for l, since in lat:
                    f.write("%.6f %.3f\n" % (since, l))
        return {"events": len(values), "rises": n, "p50_ms": percentile(values, 50),
                "p99_ms": percentile(values, 99), "max_ms": max(values),
                "stalls": stalls, "longest_stall_ms": longest_stall}
    finally:
        sub.join(5)
        service.stop()


def dechunk(raw):
    """The body of a chunked HTTP answer as far as it has come: (body bytes, the rest of `raw`,
    whether the last chunk came)."""
    out = []
    while True:
        eol = raw.find(b"\r\n")
        if eol < 0:
            return b"".join(out), raw, False
        size = int(raw[:eol].split(b";")[0], 16)
        if len(raw) < eol + 2 + size + 2:
            return b"".join(out), raw, False
        out.append(raw[eol + 2:eol + 2 + size])
        raw = raw[eol + 2 + size + 2:]
        if size == 0:
            return b"".join(out), raw, True


def live_reader(port, conn):
    """Runs in its own process, as the alarm subscriber does: reads GET /web-sse of the service,
    answers "ready" once the head came (the service subscribes the stream before it answers),
    stamps each event with the arrival of the read that completed it, answers "count" with the
    number of events so far and, told to stop, sends back (arrival time, event text) pairs."""
    deadline = time.time() + 30
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(b"GET /web-sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
    raw = b""
    while b"\r\n\r\n" not in raw:
        data = sock.recv(1 << 16)
        if not data:
            raise RuntimeError("the service closed /web-sse before its answer")
        raw += data
    head, raw = raw.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200") or b"chunked" not in head.lower():
        raise RuntimeError("unexpected /web-sse answer: %r" % head)
    conn.send("ready")
    sock.setblocking(False)
    body = b""
    got = []
    while True:
        ready, _, _ = select.select([sock, conn], [], [])
        if sock in ready:
            try:
                while True:
                    data = sock.recv(1 << 16)
                    at = time.perf_counter()
                    if not data:
                        raise RuntimeError("the service closed /web-sse")
                    raw += data
                    part, raw, _ = dechunk(raw)
                    body += part
                    *events, body = body.split(b"\n\n")
                    got.extend((at, e) for e in events)
            except BlockingIOError:
                pass
        if conn in ready:
            if conn.recv() != "count":
                break
            conn.send(len(got))
    conn.send(got)


def http_put(port, target, body):
    """PUT with a JSON body on a fresh connection; the status."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (target.encode(), len(body)) + body)
        raw = b""
        while b"\r\n" not in raw:
            data = sock.recv(4096)
            if not data:
                break
            raw += data
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/") else 0


def dead_streams(port, n):
    """`n` GET /web-sse streams of browsers whose connections died: each reads its answer's head and
    never reads again. Megabytes of rule updates stall the service's writes to them, and then more
    messages than half the live channel's ring put them far behind. The rules stay SOS_RULE."""
    socks = []
    for _ in range(n):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        sock.connect(("127.0.0.1", port))
        sock.sendall(b"GET /web-sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        raw = b""
        while b"\r\n\r\n" not in raw:
            raw += sock.recv(1)
        socks.append(sock)
    big = json.loads(SOS_RULE)
    big["extra"] = "x" * 1_900_000
    updates = [json.dumps([big]).encode()] * 5 + [("[" + SOS_RULE + "]").encode()] * 70
    for body in updates:
        if http_put(port, "/alarms", body) != 204:
            raise RuntimeError("PUT /alarms failed")
    return socks, len(updates)


def live_records(got):
    """(arrival time, devices) of each new_alarm_record event among (arrival time, event text)."""
    out = []
    for at, event in got:
        text = b"".join(l[6:] for l in event.split(b"\n") if l.startswith(b"data: "))
        if not text:
            continue  # a keep-alive
        message = json.loads(text)
        if message.get("type") == "new_alarm_record":
            out.append((at, [int(m) for m in message["data"].get("macs") or []]))
    return out


def live_latency(args, redis, devices):
    """Report -> live event: the time from publishing a report that raises an alarm to the arrival
    of its new_alarm_record event on GET /web-sse, (a) for alarms raised alone, --live-alone of
    them --live-gap-ms apart, then (b) for a burst of --live-burst alarms published at full speed
    (other devices). The alarm events of the same reports are read beside them."""
    alone = args.live_alone
    burst = min(args.live_burst, len(devices) - alone)
    seed(redis, devices + [args.marker])
    seed_rules(redis, True)
    service = run_service(args, {"TWC_LOG": "error"}, "service-live.log")
    ctx = multiprocessing.get_context("fork")
    sub_here, sub_there = ctx.Pipe()
    sub = ctx.Process(target=alarm_subscriber, args=(args.mqtt, ALARM_TOPIC, sub_there), daemon=True)
    sub.start()
    live_here, live_there = ctx.Pipe()
    live = ctx.Process(target=live_reader, args=(service.http_port, live_there), daemon=True)
    try:
        if not sub_here.poll(30) or sub_here.recv() != "ready":
            raise RuntimeError("the alarm subscriber did not start")
        pub = Mqtt(args.mqtt, "bench-live-pub-%d" % os.getpid())
        pub.start_reader()
        wait_subscribed(redis, pub, args.marker)
        live.start()
        if not live_here.poll(30) or live_here.recv() != "ready":
            raise RuntimeError("the /web-sse reader did not start")
        ts = int(time.time() * 1000)
        full_speed_round(redis, pub, devices, ts)      # every device known, SOS off

        def arrived(want, timeout=35.0):
            """Waits until `want` events came, or `timeout` passed (beyond the store's time-out)."""
            deadline = time.perf_counter() + timeout
            while True:
                live_here.send("count")
                if live_here.recv() >= want or time.perf_counter() > deadline:
                    return
                time.sleep(0.05)

        phases = []
        events = 0  # the live events so far, rule updates included
        time.sleep(0.5)
        for dead in ([0, args.live_dead] if args.live_dead else [0]) if alone else []:
            if dead:
                dead_socks, updates = dead_streams(service.http_port, dead)
                events += updates
                time.sleep(0.5)
            macs = devices[events_alone(phases, alone):][:alone]
            packets = [pub.publish_packet(INPUT_TOPIC, report(m, ts + 1, sos=1)) for m in macs]
            meter = start_stall_meter(ctx)
            sent = paced(pub, packets, 1000.0 / args.live_gap_ms)
            events += alone
            arrived(events)
            phases.append(("alone" if not dead else "alone, %d dead" % dead, dict(zip(macs, sent)),
                           stop_stall_meter(meter)))
        frozen = min(args.live_frozen, len(devices) - events_alone(phases, alone))
        if frozen > 0:
            # ClickHouse takes the first record's INSERT and answers nothing: the records are
            # announced once the INSERT has gone unanswered for its bound, the later ones at once.
            first = events_alone(phases, alone)
            macs = devices[first:first + frozen]
            packets = [pub.publish_packet(INPUT_TOPIC, report(m, ts + 1, sos=1)) for m in macs]
            pid = clickhouse_pid()
            time.sleep(0.5)
            meter = start_stall_meter(ctx)
            os.kill(pid, signal.SIGSTOP)
            try:
                sent = paced(pub, packets, 1000.0 / args.live_gap_ms)
                events += frozen
                arrived(events, timeout=10.0)
            finally:
                os.kill(pid, signal.SIGCONT)
            phases.append(("frozen", dict(zip(macs, sent)), stop_stall_meter(meter)))
            time.sleep(1.0)
        burst = min(burst, len(devices) - events_alone(phases, alone))
        if burst > 0:
            first = events_alone(phases, alone)
            macs = devices[first:first + burst]
            packets = [pub.publish_packet(INPUT_TOPIC, report(m, ts + 1, sos=1)) for m in macs]
            time.sleep(0.5)
            meter = start_stall_meter(ctx)
            sent = []
            for i in range(0, len(packets), 200):
                sent.extend([time.perf_counter()] * len(packets[i:i + 200]))
                pub.send(packets[i:i + 200], window=2000)
            wait_for_ts(redis, macs[-1], ts + 1)
            events += burst
            arrived(events)
            time.sleep(0.5)
            phases.append(("burst", dict(zip(macs, sent)), stop_stall_meter(meter)))
        live_here.send("stop")
        records = live_records(live_here.recv())
        sub_here.send("stop")
        events = sub_here.recv()
        alarm_at, live_at = {}, {}  # the first arrival naming each device
        for arrivals, first in ((events, alarm_at), (records, live_at)):
            for at, macs in arrivals:
                for m in macs:
                    first.setdefault(m, at)
        out = {}
        for name, sent_at, (stalls, longest) in phases:
            lives = by_device(records, sent_at)
            # How long after the alarm event of the same report its live event came.
            after = [(live_at[m] - alarm_at[m]) * 1e3 for m in sent_at if m in live_at and m in alarm_at]
            out[name] = {"alarms": len(sent_at), "live": spread(lives), "alarm": spread(by_device(events, sent_at)),
                         "after": spread(after), "stalls": stalls, "longest_stall_ms": longest}
            if name == "frozen":
                # The first INSERT goes unanswered: the records raised before its bound (1 s) passed
                # are announced at the bound, those raised after it at once.
                start = min(sent_at.values())
                first = min(sent_at, key=sent_at.get)
                within = {m: t for m, t in sent_at.items() if m != first and t - start < 1.0}
                later = {m: t for m, t in sent_at.items() if t - start >= 1.0}
                out[name]["first_ms"] = (live_at[first] - start) * 1e3 if first in live_at else float("nan")
                out[name]["within"] = spread(by_device(records, within))
                out[name]["later"] = spread(by_device(records, later))
        return out
    finally:
        if live.is_alive():
            live.terminate()
        live.join(5)
        sub.join(5)
        service.stop()
        with open(service.log_path, errors="replace") as f:
            lagged = sum(1 for l in f if l.startswith("SSE stream lagged"))
        if lagged:
            print("the service's /web-sse stream lagged %d times (events skipped; see %s)" % (lagged, service.log_path))


def events_alone(phases, alone):
    """The devices the alone and frozen phases so far have used."""
    return sum(len(sent) if name == "frozen" else alone for name, sent, _ in phases if name != "burst")


def clickhouse_pid():
    """The pid of the ClickHouse endpoint that bench/run started (its TWC_BACKEND_<n> line)."""
    for key, unit in os.environ.items():
        # kind,port,pid,start,dir
        if key.startswith("TWC_BACKEND_") and unit.startswith("clickhouse,"):
            return int(unit.split(",")[2])
    raise RuntimeError("no ClickHouse endpoint in the environment (bench/run starts one)")


def median(values):
    return sorted(values)[len(values) // 2]


def report_floors(args):
    """The Redis round trips of one known device's report, by redis_report_rounds_bench: through our
    pool and from plain sockets (the floor), on the single server and on the cluster, in microseconds."""
    if not args.rounds_bench or not os.path.exists(args.rounds_bench):
        print("(no %s: the round trips' floor is not measured)" % args.rounds_bench)
        return None
    out = subprocess.run([args.rounds_bench, "--benchmark_format=json"], capture_output=True, text=True, check=True)
    found = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        # "BM_ReportFloor/single/min_time:2.000/real_time"
        kind, target = b["name"].split("/")[:2]
        if "error_occurred" in b:
            raise RuntimeError("%s: %s" % (b["name"], b.get("error_message")))
        found[("floor_" if kind == "BM_ReportFloor" else "pool_") + target] = b["us_per_report"]
    print("Redis round trips of one known report (%s): floor single %.1f us, cluster %.1f us (+%.1f); "
          "through our pool single %.1f us, cluster %.1f us"
          % (os.path.basename(args.rounds_bench), found["floor_single"], found["floor_cluster"],
             found["floor_cluster"] - found["floor_single"], found["pool_single"], found["pool_cluster"]))
    sys.stdout.flush()
    return found


def cluster_beside_single(args, devices):
    """Full-speed rounds on the single server and on the cluster, alternating, in one sitting."""
    if not args.redis_cluster:
        raise RuntimeError("--cluster needs TWC_TEST_REDIS_CLUSTER_URI (bench/run --cluster starts the cluster)")
    single_uri = args.redis
    stores = {"single": (single_uri, Redis(single_uri)), "cluster": (args.redis_cluster, ClusterRedis(args.redis_cluster))}
    bound = redis_bound(single_uri)
    print("redis-benchmark -c 1 -t hset (single server): %.0f requests/s; 3-round-trip bound %.0f reports/s"
          % (bound, bound / 3))
    sys.stdout.flush()
    floors = report_floors(args)
    got = {"single": [], "cluster": []}
    for run in range(args.cluster_runs):
        for name in ("single", "cluster") if run % 2 == 0 else ("cluster", "single"):
            args.redis, redis = stores[name]
            seed_rules(redis, False)
            r = throughput(args, redis, "error", devices, args.rounds)
            got[name].append(r)
            print("run %d, %s: new %.0f/s, known %.0f/s (rounds %s); CPU %.1f us/report"
                  % (run + 1, name, r["new"], r["known"], ", ".join("%.0f" % k for k in r["known_all"]),
                     r["cpu_us_per_report"]))
            sys.stdout.flush()
    args.redis = single_uri
    single_known = median([r["known"] for r in got["single"]])
    cluster_known = median([r["known"] for r in got["cluster"]])
    print("median of %d runs: single new %.0f/s, known %.0f/s = %.2f x bound; cluster new %.0f/s, known %.0f/s "
          "= %.2f x single" % (args.cluster_runs, median([r["new"] for r in got["single"]]), single_known,
                               single_known / (bound / 3), median([r["new"] for r in got["cluster"]]), cluster_known,
                               cluster_known / single_known))
    if floors:
        # What the cluster's extra round trips cost the servers and the kernel alone, added to
        # the single server's time per report: the most any client could reach here.
        extra = floors["floor_cluster"] - floors["floor_single"]
        per_report = 1e6 / single_known
        ceiling = per_report / (per_report + extra)
        print("ceiling for cluster / single: %.0f us per report on the single server + %.1f us the cluster's round "
              "trips cost at least = %.2f x single; reached %.2f x"
              % (per_report, extra, ceiling, cluster_known / single_known))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rates", default="1000,2000,4000")
    ap.add_argument("--rate-seconds", type=float, default=5.0)
    ap.add_argument("--alarm-rate", type=int, default=1000)
    ap.add_argument("--alarm-seconds", type=float, default=5.0)
    ap.add_argument("--skip-info", action="store_true")
    ap.add_argument("--sustain-rates", default="",
                    help="comma-separated rates, each paced for --sustain-seconds with the broker's drop count")
    ap.add_argument("--sustain-seconds", type=float, default=60.0)
    ap.add_argument("--latency-file", help="writes each alarm event's arrival (s from the first rise) and latency (ms)")
    ap.add_argument("--live-alone", type=int, default=300,
                    help="report -> live event: alarms raised one at a time, --live-gap-ms apart (0: none)")
    ap.add_argument("--live-gap-ms", type=float, default=100.0)
    ap.add_argument("--live-dead", type=int, default=1,
                    help="report -> live event: the alone alarms again with as many dead /web-sse streams "
                         "attached, which stay for the burst (0: none)")
    ap.add_argument("--live-frozen", type=int, default=50,
                    help="report -> live event: alarms raised --live-gap-ms apart while the ClickHouse endpoint "
                         "is frozen (SIGSTOP) from the first on; it resumes once all are announced (0: none)")
    ap.add_argument("--live-burst", type=int, default=1000,
                    help="report -> live event: alarms of as many devices published at full speed (0: none)")
    ap.add_argument("--cluster", action="store_true",
                    help="only the full-speed rounds, on the single server and the 3-node cluster in turn")
    ap.add_argument("--cluster-runs", type=int, default=3, help="runs on each in --cluster mode")
    ap.add_argument("--rounds-bench", default=None,
                    help="redis_report_rounds_bench for --cluster (default: tests/ beside the binary)")
    args = ap.parse_args()
    take_backends(args, "twc-bench-")

    devices = list(range(1_000_000, 1_000_000 + args.devices))
    if args.cluster:
        if args.rounds_bench is None:
            args.rounds_bench = os.path.join(os.path.dirname(args.binary), "tests", "redis_report_rounds_bench")
        cluster_beside_single(args, devices)
        print("service logs in %s" % args.workdir)
        return
    redis = Redis(args.redis)

    sustain_rates = [int(r) for r in args.sustain_rates.split(",") if r]
    dropped = DroppedCounter(args.mqtt) if sustain_rates else None  # from the start: see its class
    bound = redis_bound(args.redis)
    # The reference of the targets: a report as it used to travel (binding and cache read, the user,
    # the state write). A known device whose binding names the user of its last report now takes 2.
    trips = 3
    print("redis-benchmark -c 1 -t hset: %.0f requests/s; sequential bound of %d round trips per report %.0f "
          "reports/s" % (bound, trips, bound / trips))
    sys.stdout.flush()

    seed_rules(redis, False)  # no rules: the report path alone
    redis.call("CONFIG", "RESETSTAT")
    err = throughput(args, redis, "error", devices, args.rounds)
    usec = {c: command_usec(redis, c) for c in ("hget", "evalsha", "eval")}
    print("errors-only log: new %.0f/s, known %.0f/s (rounds %s) = %.2f x bound; RSS %.1f MB (%.1f at start); "
          "CPU %.1f us/report" % (err["new"], err["known"], ", ".join("%.0f" % k for k in err["known_all"]),
                                  err["known"] / (bound / trips), err["rss_mb"], err["rss_start_mb"],
                                  err["cpu_us_per_report"]))
    print("Redis server time per call: " + ", ".join("%s %.2f us (%d calls)" % (c, u or 0, n)
                                                     for c, (u, n) in usec.items() if n))
    sys.stdout.flush()
    if not args.skip_info:
        info = throughput(args, redis, "info", devices, args.rounds)
        print("info log: new %.0f/s, known %.0f/s = %.2f x bound; CPU %.1f us/report"
              % (info["new"], info["known"], info["known"] / (bound / trips), info["cpu_us_per_report"]))
        sys.stdout.flush()
    rates = [int(r) for r in args.rates.split(",") if r]
    if rates:
        for r in fixed_rates(args, redis, devices, rates, args.rate_seconds):
            print("fixed rate %d/s: sent at %.0f/s, last report stored %.1f ms after it was sent, service CPU %.0f%% "
                  "(%.1f us/report)" % (r["rate"], r["achieved"], r["lag_ms"], r["cpu_share"] * 100,
                                        r["cpu_us_per_report"]))
        sys.stdout.flush()
    for rate in sustain_rates:
        r = sustained(args, redis, devices, rate, args.sustain_seconds, dropped)
        print("sustained %d/s for %.0f s: sent at %.0f/s, dropped by the broker %d, last report stored %s after it "
              "was sent, service CPU %.1f us/report"
              % (rate, args.sustain_seconds, r["achieved"], r["dropped"],
                 "not (within 30 s)" if r["lag_ms"] is None else "%.1f ms" % r["lag_ms"], r["cpu_us_per_report"]))
        sys.stdout.flush()
    if args.alarm_rate > 0:
        lat = alarm_latency(args, redis, devices, args.alarm_rate, args.alarm_seconds)
        if lat.get("events"):
            print("alarm latency at %d reports/s with an SOS rise each: %d events for %d rises, p50 %.2f ms, "
                  "p99 %.2f ms, max %.2f ms" % (args.alarm_rate, lat["events"], lat["rises"], lat["p50_ms"], lat["p99_ms"],
                                             lat["max_ms"]))
            print("machine stalls meanwhile (an idle process sleeping 1 ms woke more than 5 ms late): %d, longest "
                  "%.1f ms" % (lat["stalls"], lat["longest_stall_ms"]))
        else:
            print("alarm latency: no alarm event arrived (does this build publish alarms?)")
    else:
        print("alarm latency: skipped")
    sys.stdout.flush()
    if args.live_alone > 0 or args.live_burst > 0:
        live = live_latency(args, redis, devices)
        dead = "alone, %d dead" % args.live_dead
        for name, what in (("alone", "%d alarms %g ms apart" % (args.live_alone, args.live_gap_ms)),
                           (dead, "%d alarms %g ms apart, %d dead stream(s) attached"
                            % (args.live_alone, args.live_gap_ms, args.live_dead)),
                           ("frozen", "%d alarms %g ms apart, ClickHouse frozen from the first on"
                            % (args.live_frozen, args.live_gap_ms)),
                           ("burst", "%d alarms published at full speed%s"
                            % (args.live_burst, ", the dead stream(s) still attached" if args.live_dead else ""))):
            if name not in live:
                continue
            r = live[name]
            print("report -> live event, %s: %d new_alarm_record events for %d alarms, p50 %.2f ms, p99 %.2f ms, "
                  "max %.2f ms" % (what, r["live"]["n"], r["alarms"], r["live"]["p50_ms"], r["live"]["p99_ms"],
                                   r["live"]["max_ms"]))
            print("  the same reports' alarm events: p50 %.2f ms, p99 %.2f ms, max %.2f ms; live event after the alarm "
                  "event: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
                  % (r["alarm"]["p50_ms"], r["alarm"]["p99_ms"], r["alarm"]["max_ms"], r["after"]["p50_ms"],
                     r["after"]["p99_ms"], r["after"]["max_ms"]))
            if name == "frozen":
                print("  the first alarm: %.2f ms; the %d raised within its first second: max %.2f ms; the %d raised "
                      "after it: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
                      % (r["first_ms"], r["within"]["n"], r["within"]["max_ms"], r["later"]["n"],
                         r["later"]["p50_ms"], r["later"]["p99_ms"], r["later"]["max_ms"]))
            print("  machine stalls meanwhile: %d, longest %.1f ms" % (r["stalls"], r["longest_stall_ms"]))
    else:
        print("report -> live event: skipped")
    print("service logs in %s" % args.workdir)


if __name__ == "__main__":
    main()
