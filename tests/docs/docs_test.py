#!/usr/bin/env python3
"""The README and the guides as a reader uses them: every relative link resolves, and the commands they show
run as they say. The example API client runs its commands of docs/api.md, as written there, against the
real program in a temporary XDG home. Each wait polls a named condition within a bound that only a fault
reaches."""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path()
TESSALY = Path()
BOUND = 300.0  # seconds; far above any step on a loaded machine


def poll(condition, what):
    deadline = time.monotonic() + BOUND
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {BOUND:.0f} s: {what}")
        time.sleep(0.1)


def guides():
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def without_code(text):
    """The Markdown outside fenced code blocks and inline code."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path):
    """The anchors of a Markdown file's headings, as Markdown viewers make them."""
    found = set()
    for line in without_code(path.read_text(encoding="utf-8")).splitlines():
        heading = re.match(r"#{1,6}\s+(.*)", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


def shell_commands(path, program):
    """The lines of a guide's sh blocks that start with `program`."""
    commands = []
    for block in re.findall(r"^```sh\n(.*?)^```", path.read_text(encoding="utf-8"), flags=re.S | re.M):
        commands += [line for line in block.splitlines() if line.startswith(program)]
    return commands


class Links(unittest.TestCase):
    def test_every_relative_link_names_an_existing_file_and_heading(self):
        checked = 0
        for guide in guides():
            for target in re.findall(r"\]\(([^)\s]+)\)", without_code(guide.read_text(encoding="utf-8"))):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                destination = (guide.parent / path) if path else guide
                with self.subTest(guide=guide.name, link=target):
                    self.assertTrue(destination.exists(), f"{destination} does not exist")
                    if anchor and destination.suffix == ".md":
                        self.assertIn(anchor, anchors(destination))
                checked += 1
        self.assertGreater(checked, 10)

    def test_the_readme_points_to_the_guide(self):
        self.assertIn("](docs/guide.md)", (ROOT / "README.md").read_text(encoding="utf-8"))


class FirstRun(unittest.TestCase):
    """GTK's file chooser opens on its Recent list, where a path relative to the source folder names nothing:
    the model file is picked by the full path a command of the guide prints, or by the package's own."""

    def test_the_model_file_is_picked_by_a_full_path(self):
        guide = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
        first_run = guide.split("## First run", 1)[1].split("\n## ", 1)[0]
        printed = [line for block in re.findall(r"^```sh\n(.*?)^```", first_run, flags=re.S | re.M)
                   for line in block.splitlines() if line.startswith("realpath ")]
        self.assertEqual(printed, ["realpath build/default/tools/test_models/red_640.onnx"])
        chooser = re.search(r"file\s+chooser.*?;", first_run, flags=re.S)
        self.assertIsNotNone(chooser)
        for path in re.findall(r"`([^`\n]*\.onnx)`", chooser.group(0)):
            with self.subTest(path=path):
                self.assertTrue(path.startswith("/") or "/" not in path, f"{path} is relative to the source folder")
        self.assertIn("the full path that `realpath` printed", " ".join(chooser.group(0).split()))
        self.assertIn("`/usr/share/tessaly/test_models/red_640.onnx` from the package", " ".join(chooser.group(0).split()))


class CommandLine(unittest.TestCase):
    def setUp(self):
        # A start that should have been refused must not touch the user's own settings.
        self.home = tempfile.TemporaryDirectory(prefix="tessaly-docs-")
        self.addCleanup(self.home.cleanup)
        home = Path(self.home.name)
        (home / "runtime").mkdir(mode=0o700)
        self.env = dict(os.environ, XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
                        XDG_RUNTIME_DIR=str(home / "runtime"), HOME=str(home))

    def run_tessaly(self, *args):
        return subprocess.run([str(TESSALY), *args], env=self.env, capture_output=True, text=True, timeout=BOUND)

    def test_help_names_every_option_the_guide_shows(self):
        done = self.run_tessaly("--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        guide = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
        for option in ["--monitor", "--window", "--background", "--exit", "--list-monitors", "--list-windows"]:
            with self.subTest(option=option):
                self.assertIn(option, done.stdout)
                self.assertIn(f"`tessaly {option}", guide)

    def test_listings_print_their_tables(self):
        for option, header in [("--list-monitors", ["INDEX", "PRIMARY", "RESOLUTION", "ID", "NAME"]),
                               ("--list-windows", ["ID", "APP", "TITLE"])]:
            with self.subTest(option=option):
                done = self.run_tessaly(option)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines()[0].split(), header)
        self.assertIn("1", self.run_tessaly("--list-monitors").stdout.splitlines()[1].split())

    def test_a_flag_given_a_value_is_a_usage_error(self):
        done = self.run_tessaly("--background=yes")
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)


class ApiExample(unittest.TestCase):
    """The commands of docs/api.md's example, in their order, against `tessaly --background --monitor 1`."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(prefix="tessaly-docs-")
        home = Path(cls.home.name)
        (home / "runtime").mkdir(mode=0o700)
        cls.env = dict(os.environ, XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
                       XDG_RUNTIME_DIR=str(home / "runtime"), HOME=str(home))
        cls.data = home / "config" / "Tessaly"
        cls.output = open(home / "output.txt", "w+")
        cls.program = subprocess.Popen([str(TESSALY), "--background", "--monitor", "1"], env=cls.env,
                                       stdout=cls.output, stderr=subprocess.STDOUT)

    @classmethod
    def tearDownClass(cls):
        if cls.program.poll() is None:
            subprocess.run([str(TESSALY), "--exit"], env=cls.env, timeout=BOUND)
            try:
                cls.program.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                cls.program.kill()
                cls.program.wait()
        cls.output.close()
        cls.home.cleanup()

    def client(self, command):
        return subprocess.run(shlex.split(command), cwd=ROOT, env=self.env, capture_output=True, text=True,
                              timeout=BOUND)

    def state_bytes(self):
        try:
            return (self.data / "data.bin").read_bytes()
        except FileNotFoundError:
            return b""

    def test_the_example_client_changes_the_running_program(self):
        commands = shell_commands(ROOT / "docs" / "api.md", "python3 docs/examples/tessaly_api.py")
        self.assertEqual([shlex.split(c)[2] for c in commands], ["check", "add-font", "set-config", "remove-font"])
        poll(lambda: self.client(commands[0]).returncode == 0, "the program's API answers the preflight")
        errors_before = self.log_text().count("Error handling message")

        for command in commands:
            words = shlex.split(command)
            with self.subTest(command=command):
                done = self.client(command)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                verb = words[2]
                if verb == "check":
                    self.assertEqual(done.stdout.strip(), '200 {"status":"ok"}')
                    continue
                self.assertEqual(done.stdout.strip(), "sent")
                if verb == "add-font":
                    font = self.data / "fonts" / f"{words[3]}.bin"
                    poll(lambda: str(font).encode() in self.state_bytes(), f"{font} in data.bin")
                    self.assertTrue(font.exists())
                elif verb == "set-config":
                    poll(lambda: b"From a script" in self.state_bytes(), "the layer in data.bin")
                elif verb == "remove-font":
                    font = self.data / "fonts" / f"{words[3]}.bin"
                    poll(lambda: str(font).encode() not in self.state_bytes(), f"{font} gone from data.bin")
                    self.assertFalse(font.exists())

        self.assertEqual(self.log_text().count("Error handling message"), errors_before)
        self.assertIn("Applying startup command", self.log_text())

    def test_a_bad_configuration_is_logged_and_changes_nothing(self):
        poll(lambda: self.client("python3 docs/examples/tessaly_api.py check").returncode == 0, "the preflight")
        # The page saves nothing it did not change, so data.bin may not exist yet: either way it must stay
        # as it is. The fonts come first: a message that applied what it read before its fault would write
        # them empty.
        state_before = self.state_bytes()
        errors_before = self.log_text().count("Error handling message")
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as bad:
            bad.write('{"fontPaths": {}, "censorSelections": 5}')
        try:
            done = self.client(f"python3 docs/examples/tessaly_api.py set-config {bad.name}")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            poll(lambda: self.log_text().count("Error handling message") > errors_before, "the error in the log")
            self.assertIn("censorSelections", self.log_text().split("Error handling message")[-1])
            self.assertEqual(self.state_bytes(), state_before)
        finally:
            os.unlink(bad.name)

    def log_text(self):
        try:
            return (self.data / "logs" / "tracing.log").read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""


def main():
    global ROOT, TESSALY
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, type=Path)
    parser.add_argument("--tessaly", required=True, type=Path)
    args, rest = parser.parse_known_args()
    ROOT, TESSALY = args.root.resolve(), args.tessaly.resolve()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
