#!/usr/bin/python3
"""Collective checks at scale: service CPU per check, RSS, and the report path's latency beside them.

Expects the back-end URIs in the environment as bench/ingest.py does (bench/run-collective starts
them). For each binary given, alternating over --runs:

  1. N cached positions written straight into the cache hash (the writer's layout: workers over
     about 1 km by 1 km in 20 fences and 8 areas, a tenth of them crowded around 7 meeting points).
  2. The service without rules: reports of 20 known devices, one at a time at --report-rate, each
     timed from its publication until its state is in Redis (report -> state write); RSS; CPU/s.
  3. The same with two collective rules checking every second that never raise an alarm: a
     FenceCongestion over every fence (minimum group size 5000: the whole grouping runs, no group
     reaches it) and a FenceInside (level 1 from 100,000). Checks run for --seconds; RSS is sampled
     every second. CPU per check = (CPU/s with the rules - CPU/s without) / checks per second.
  4. With --outside-reader, the service without rules once more while redis-cli reads the whole
     cache hash twice a second, as the two checks do: the report path's latency that Redis alone
     causes by serving those reads, without any work of the service.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ingest  # noqa: E402

FENCES = list(range(20))
RULES = {
    "bench-congestion": {"FenceCongestion": {"fences": FENCES, "levels": [[5000, None], None, None, None],
                                             "max_distance": 3.0}},
    "bench-inside": {"FenceInside": {"fence": 3, "levels": [[100000, None], None, None, None]}},
}
REPORTERS = list(range(2_000_000, 2_000_020))


def rule_text(alarm_id, condition):
    return json.dumps({"id": alarm_id, "level": 1, "time_window_ms": 60000, "cron": None,
                       "data": {"Collective": {"check_interval_ms": 1000, "data": condition}},
                       "extra": None, "groups": None, "sound": None, "tts": None}, separators=(",", ":"))


def cached_position(mac, rng):
    crowded = mac % 10 == 0
    if crowded:
        lat = 31.23 + 0.001 * (mac % 7) + rng.uniform(-0.00002, 0.00002)
        lng = 121.47 + 0.001 * (mac % 7) + rng.uniform(-0.00002, 0.00002)
    else:
        lat = 31.23 + rng.uniform(-0.005, 0.005)
        lng = 121.47 + rng.uniform(-0.005, 0.005)
    ts = 1_700_000_000_000 + mac % 100000
    p = {"user": "user-%d" % mac, "group": "group-%d" % (mac % 12), "mac": mac, "ts": ts, "located_by": 2,
         "longitude": lng, "latitude": lat, "height": 12.5, "area": mac % 8, "fence": rng.randrange(20), "sos": 0,
         "battery": 80, "prev_area": 1, "prev_fence": 2, "area_change_ts": ts - 60000, "fence_change_ts": ts - 30000,
         "sos_btn_on_ts": None, "sos_fall_on_ts": None, "prev_battery": 81, "battery_change_ts": None,
         "custom_data": [36.6, 71.0, 0.25, 1013.2], "prev_custom_data": [36.5, 70.0, 0.25, 1013.0],
         "custom_data_change_ts": [ts, ts, ts - 5000, ts]}
    return json.dumps(p, separators=(",", ":"))


def seed_cache(redis, devices):
    rng = random.Random(42)
    total = 0
    for start in range(0, len(devices), 1000):
        chunk = devices[start:start + 1000]
        values = [cached_position(m, rng) for m in chunk]
        total += sum(len(v) for v in values)
        redis.call("HSET", ingest.PREFIX + ":cache", *[x for m, v in zip(chunk, values) for x in (m, v)])
    return total


def report_latencies(redis, pub, seconds, rate):
    """Sequential reports of the reporting devices; ms from publication to the stored state."""
    out = []
    ts = int(time.time() * 1000)
    end = time.perf_counter() + seconds
    i = 0
    while time.perf_counter() < end:
        mac = REPORTERS[i % len(REPORTERS)]
        ts += 1
        packet = pub.publish_packet(ingest.INPUT_TOPIC, ingest.report(mac, ts))
        sent = time.perf_counter()
        pub.send([packet])
        stored = ingest.wait_for_ts(redis, mac, ts, timeout=30)
        out.append((stored - sent) * 1e3)
        i += 1
        pause = 1.0 / rate - (time.perf_counter() - sent)
        if pause > 0:
            time.sleep(pause)
    return out


class OutsideReader:
    """redis-cli reading the whole cache hash twice a second until stopped."""

    def __init__(self, uri):
        self.uri = uri
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            subprocess.run(["redis-cli", "-u", self.uri, "HGETALL", ingest.PREFIX + ":cache"],
                           stdout=subprocess.DEVNULL, check=False)
            self.done.wait(1.0 / len(RULES))

    def stop(self):
        self.done.set()
        self.thread.join()


def phase(args, redis, binary, with_rules, seconds):
    redis.call("DEL", ingest.PREFIX + ":alarm", ingest.PREFIX + ":alarm_time_window")
    if with_rules:
        for alarm_id, condition in RULES.items():
            redis.call("HSET", ingest.PREFIX + ":alarm", alarm_id, rule_text(alarm_id, condition))
    args.binary = binary
    service = ingest.run_service(args, {"TWC_LOG": "error"}, "service-%s.log" % ("rules" if with_rules else "plain"))
    try:
        pub = ingest.Mqtt(args.mqtt, "bench-collective-%d" % os.getpid())
        pub.start_reader()
        ingest.wait_subscribed(redis, pub, args.marker)
        time.sleep(6 if with_rules else 1)  # the first checks come 5 s after the start
        rss0, cpu0 = service.usage()
        t0 = time.perf_counter()
        samples = []
        latencies = []
        while time.perf_counter() - t0 < seconds:
            latencies += report_latencies(redis, pub, 1.0, args.report_rate)
            samples.append(service.usage()[0])
        rss, cpu = service.usage()
        elapsed = time.perf_counter() - t0
        pub.drain()
        if args.rss_trace:
            print("RSS samples (MB): " + " ".join("%.0f" % x for x in samples))
        return {"cpu_per_s": (cpu - cpu0) / elapsed, "rss_start": rss0, "rss_max": max(samples), "rss_end": rss,
                "rss_min": min(samples), "latencies": latencies}
    finally:
        service.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--report-rate", type=float, default=50.0)
    ap.add_argument("--rss-trace", action="store_true", help="prints the RSS sampled every second")
    ap.add_argument("--outside-reader", action="store_true",
                    help="also times reports without rules while redis-cli reads the cache hash twice a second")
    args = ap.parse_args()
    ingest.take_backends(args, "twc-bench-collective-")

    redis = ingest.Redis(args.redis)
    devices = list(range(1_000_000, 1_000_000 + args.devices))
    ingest.seed(redis, devices + REPORTERS + [args.marker])
    size = seed_cache(redis, devices)
    print("%d cached positions, %.1f MB of JSON; two rules checking every second" % (args.devices, size / 1e6))
    for run in range(args.runs):
        for binary in args.binaries:
            plain = phase(args, redis, binary, False, args.seconds / 3)
            rules = phase(args, redis, binary, True, args.seconds)
            checks_per_s = len(RULES) / 1.0  # one check per rule per second and its own duration
            cpu_ms = (rules["cpu_per_s"] - plain["cpu_per_s"]) / checks_per_s * 1e3
            lp, lr = plain["latencies"], rules["latencies"]
            print("run %d %s: CPU per check per rule ~ %.1f ms; RSS %.1f MB without rules, with: %.1f at start, "
                  "%.1f-%.1f over %.0f s, %.1f at end; report -> state write p50/p99/max ms: without %.2f/%.2f/%.2f "
                  "(%d), with %.2f/%.2f/%.2f (%d)"
                  % (run, binary, cpu_ms, plain["rss_end"], rules["rss_start"], rules["rss_min"], rules["rss_max"],
                     args.seconds, rules["rss_end"], ingest.percentile(lp, 50), ingest.percentile(lp, 99), max(lp),
                     len(lp), ingest.percentile(lr, 50), ingest.percentile(lr, 99), max(lr), len(lr)))
            sys.stdout.flush()
            if args.outside_reader:
                reader = OutsideReader(args.redis)
                try:
                    outside = phase(args, redis, binary, False, args.seconds / 3)["latencies"]
                finally:
                    reader.stop()
                print("run %d %s: without rules, the cache read twice a second by redis-cli: report -> state write "
                      "p50/p99/max ms %.2f/%.2f/%.2f (%d)"
                      % (run, binary, ingest.percentile(outside, 50), ingest.percentile(outside, 99), max(outside),
                         len(outside)))
                sys.stdout.flush()
    print("service logs in %s" % args.workdir)


if __name__ == "__main__":
    main()
