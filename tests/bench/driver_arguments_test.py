#!/usr/bin/env python3
"""The command line of every driver in bench/: `--help` prints its usage and exits 0, and a bad argument says
why and exits 2, both before anything runs. The Google Benchmark drivers read theirs through the library;
the others (`--own`) through CLI11, with positional arguments. Run without a display, so a driver that went
on to run would fail at once rather than measure."""

import argparse
import subprocess
import sys
import unittest
from pathlib import Path

ARGS = argparse.Namespace()
BOUND = 300  # seconds; only a driver that runs its rounds comes near it

# Arguments the drivers of each kind must refuse.
BAD_GOOGLE = [["--no-such-flag"], ["extra"], ["--benchmark_repetitions=many"]]
BAD_OWN = {
    "display_process_bench": [["0"], ["ten"], ["5", "0"], ["5", "1", "everything"], ["5", "1", "all", "sideways"],
                              ["5", "1", "all", "still", "extra"], ["--no-such-flag"]],
    "still_picture_bench": [["0"], ["-3"], ["five"], ["5", "extra"], ["--no-such-flag"]],
}


def run(command):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=BOUND,
                          stdin=subprocess.DEVNULL)


class DriverArguments(unittest.TestCase):
    def test_every_driver_in_bench_is_checked(self):
        sources = sorted(p.stem for p in (Path(__file__).resolve().parents[2] / "bench").glob("*_bench.cpp"))
        given = sorted(Path(d).name for d in ARGS.google + ARGS.own)
        self.assertEqual(given, sources)
        self.assertEqual(sorted(Path(d).name for d in ARGS.own), sorted(BAD_OWN))

    def test_help_prints_the_usage_and_exits_0(self):
        for driver in ARGS.google + ARGS.own:
            with self.subTest(driver=Path(driver).name):
                done = run([driver, "--help"])
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                if driver in ARGS.google:
                    self.assertIn("--benchmark_filter", done.stdout)
                else:
                    self.assertIn(f"Usage: {Path(driver).name} ", done.stdout)
                self.assertNotIn("nan", done.stdout)

    def test_a_bad_argument_says_why_and_exits_2(self):
        for driver in ARGS.google + ARGS.own:
            name = Path(driver).name
            for bad in BAD_GOOGLE if driver in ARGS.google else BAD_OWN[name]:
                with self.subTest(driver=name, arguments=bad):
                    done = run([driver, *bad])
                    self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                    self.assertNotEqual(done.stderr.strip(), "")
                    self.assertEqual(done.stdout, "", "nothing ran")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--google", nargs="*", default=[])
    parser.add_argument("--own", nargs="*", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
