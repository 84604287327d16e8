#!/usr/bin/python3
"""scripts/run-local on real back-ends, stopped by a signal: the service stores its rows and ends,
then every back-end it started stops, and the script exits with the service's status.

  run_local_it.py TARNWICK_BINARY
"""

import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts")
BINARY = None  # from the command line


def free_port():
    """A port below the ephemeral range, where no outgoing connection takes it first."""
    return int(subprocess.check_output([os.path.join(SCRIPTS, "backends"), "port"], text=True))


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def proc_stat(pid):
    """(comm, state, ppid, start time) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return comm, fields[0], int(fields[1]), fields[19]


def alive(pid, start=None):
    st = proc_stat(pid)
    return st is not None and st[1] not in ("Z", "X") and (start is None or st[3] == start)


def children(ppid, comm):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st and st[2] == ppid and st[0] == comm:
                out.append(int(entry))
    return out


def eventually(done, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.1)
    return done()


class RunLocalStops(unittest.TestCase):
    def stop_with(self, send):
        """Starts run-local, calls send(script pid) once the service serves, and returns the script's
        status, the service's log and whether anything it started is still running."""
        with tempfile.TemporaryDirectory() as root:
            # A tree of its own: the script as it is, the real back-ends, the binary under test as
            # build/tarnwick; temporary files (the back-ends' env file and dirs) under root/tmp.
            os.mkdir(os.path.join(root, "scripts"))
            shutil.copy(os.path.join(SCRIPTS, "run-local"), os.path.join(root, "scripts"))
            for name in ("backends", "clickhouse-endpoint", "install-deps"):
                os.symlink(os.path.join(SCRIPTS, name), os.path.join(root, "scripts", name))
            os.mkdir(os.path.join(root, "build"))
            os.symlink(BINARY, os.path.join(root, "build", "tarnwick"))
            tmp = os.path.join(root, "tmp")
            os.mkdir(tmp)
            port = free_port()
            env = dict(os.environ, TMPDIR=tmp, TWC_HTTP_PORT=str(port), TWC_LOG="info", NO_COLOR="1")
            log_path = os.path.join(root, "run-local.log")
            with open(log_path, "w") as log:
                script = subprocess.Popen([os.path.join(root, "scripts", "run-local")], env=env, stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

            def read_log():
                with open(log_path, errors="replace") as f:
                    return f.read()

            try:
                self.assertTrue(eventually(lambda: "Connected to MQTT broker" in read_log() and port_open(port), 180),
                                read_log())
                env_files = glob.glob(os.path.join(tmp, "twc-run-local-*.env"))
                self.assertEqual(len(env_files), 1, os.listdir(tmp))
                units = []
                with open(env_files[0]) as f:
                    for line in f:
                        key, _, value = line.strip().partition("=")
                        if key.startswith("TWC_BACKEND_"):
                            kind, _, pid, start, _ = value.strip("'").split(",", 4)
                            units.append((kind, int(pid), start))
                self.assertEqual(sorted(k for k, _, _ in units), ["clickhouse", "mosquitto", "redis", "watch"])
                services = children(script.pid, "tarnwick")
                self.assertEqual(len(services), 1)

                send(script.pid)
                status = script.wait(timeout=60)
                left = [k for k, pid, start in units if alive(pid, start)]
                # The watcher notices the removed env file within half a second.
                eventually(lambda: not any(alive(pid, start) for _, pid, start in units), 5)
                left_later = [k for k, pid, start in units if alive(pid, start)]
                return status, read_log(), alive(services[0]), left, left_later, os.listdir(tmp)
            finally:
                if script.poll() is None:
                    os.killpg(script.pid, signal.SIGKILL)
                    script.wait()

    def test_a_signal_stops_the_service_then_the_back_ends(self):
        cases = [
            # (name, how the signal is sent, the service's signals, the script's status)
            ("TERM to the script", lambda pid: os.kill(pid, signal.SIGTERM), (15,), 143),
            ("INT to the script", lambda pid: os.kill(pid, signal.SIGINT), (15,), 130),
            # Ctrl-C: the terminal signals the whole foreground group, the service among it; the
            # service takes whichever of its own INT and the script's TERM reaches it first.
            ("INT to the process group", lambda pid: os.killpg(pid, signal.SIGINT), (2, 15), 130),
        ]
        for name, send, service_signals, want_status in cases:
            with self.subTest(name):
                status, log, service_alive, left, left_later, tmp_left = self.stop_with(send)
                self.assertEqual(status, want_status, log)
                self.assertFalse(service_alive, log)
                said = ["Signal %d received: storing the rows still held" % s for s in service_signals]
                self.assertTrue(any(line in log for line in said), log)
                self.assertEqual([k for k in left if k != "watch"], [], log)
                self.assertEqual(left_later, [], log)
                self.assertEqual(tmp_left, [], "the back-ends' env file and dirs are removed")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
