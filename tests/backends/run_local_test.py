#!/usr/bin/python3
"""scripts/run-local with its back-ends and the service replaced by stubs: what it prints."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_LOCAL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "run-local")

BACKENDS_STUB = """#!/usr/bin/env bash
# start --env-file F ...: writes the URIs; stop: nothing.
if [ "$1" = start ]; then
  cat > "$3" <<'URIS'
TWC_TEST_CLICKHOUSE_URI=%s
TWC_TEST_REDIS_URI=redis://127.0.0.1:1
TWC_TEST_MQTT_URI=mqtt://127.0.0.1:2
URIS
fi
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


# The stub service writes down the TWC_LOG it was given, and nothing when it has none.
SERVICE_STUB = """#!/bin/sh
if [ "${TWC_LOG+set}" = set ]; then printf '%s' "$TWC_LOG" > "$(dirname "$0")/twc_log"; fi
exit 0
"""


class RunLocal(unittest.TestCase):
    def run_local(self, clickhouse_uri, twc_log=None):
        """Runs the script (TWC_LOG absent when twc_log is None) and returns what it printed on
        standard error and the TWC_LOG the service got (None: none)."""
        env = {k: v for k, v in os.environ.items() if k != "TWC_LOG"}
        if twc_log is not None:
            env["TWC_LOG"] = twc_log
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "scripts"))
            os.mkdir(os.path.join(root, "build"))
            shutil.copy(RUN_LOCAL, os.path.join(root, "scripts", "run-local"))
            executable(os.path.join(root, "scripts", "backends"), BACKENDS_STUB % clickhouse_uri)
            executable(os.path.join(root, "scripts", "install-deps"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/installed\"\n")
            executable(os.path.join(root, "build", "tarnwick"), SERVICE_STUB)
            run = subprocess.run([os.path.join(root, "scripts", "run-local")], capture_output=True, text=True,
                                 timeout=30, env=env)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertTrue(os.path.exists(os.path.join(root, "scripts", "installed")), "install-deps was not run")
            given = None
            if os.path.exists(os.path.join(root, "build", "twc_log")):
                with open(os.path.join(root, "build", "twc_log")) as f:
                    given = f.read()
            return run.stderr, given

    def printed_line(self, clickhouse_uri):
        stderr, _ = self.run_local(clickhouse_uri)
        lines = [l for l in stderr.splitlines() if l.startswith("run-local: ")]
        self.assertEqual(len(lines), 1, stderr)
        return lines[0]

    def test_the_clickhouse_password_is_masked(self):
        cases = [
            ("http://default:s3cret@127.0.0.1:8123/", "http://default:***@127.0.0.1:8123/"),
            ("http://u:p%40ss%2Fw0rd@127.0.0.1:8123/db", "http://u:***@127.0.0.1:8123/db"),
            ("http://127.0.0.1:8123/", "http://127.0.0.1:8123/"),
        ]
        for uri, want in cases:
            with self.subTest(uri=uri):
                line = self.printed_line(uri)
                self.assertIn("ClickHouse %s," % want, line)
                for secret in ("s3cret", "p%40ss", "w0rd"):
                    self.assertNotIn(secret, line)

    def test_twc_log_defaults_to_info_only_when_absent(self):
        cases = [
            # (TWC_LOG in the environment, None: absent; what the service gets)
            (None, "info"),
            ("", ""),  # set: the service's own default, errors only
            ("debug", "debug"),
            ("info,tarnwick::mqtt=trace", "info,tarnwick::mqtt=trace"),
        ]
        for twc_log, want in cases:
            with self.subTest(twc_log=twc_log):
                _, given = self.run_local("http://127.0.0.1:8123/", twc_log)
                self.assertEqual(given, want)


if __name__ == "__main__":
    unittest.main()
