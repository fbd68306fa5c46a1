#!/usr/bin/env python3
"""The installed program as a user gets it: the built tree installed with DESTDIR into a temporary folder,
then checked as the desktop, the icon theme, man and bash read it, and run from there with the build, the
source and ONNX Runtime's folders hidden from it (tests/install/without-tree). The only folder this test
makes or deletes is its temporary one. Each wait polls a named condition within a bound that only a fault
reaches."""

import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

ARGS = argparse.Namespace()
BOUND = 300.0  # seconds; far above any step on a loaded machine
APP_ID = "io.github.tessaly.Tessaly"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def poll(condition, what):
    deadline = time.monotonic() + BOUND
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {BOUND:.0f} s: {what}")
        time.sleep(0.1)


def run(command, timeout=BOUND, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=timeout, **kwargs)


def help_options(help_text):
    """(names, description) of each option `--help` lists. The description follows the names (and the value's
    type) after a gap, or, where the line names exclusions, on the next line."""
    options = []
    for line in help_text.splitlines():
        found = re.match(r"\s+((?:-\w|--[\w-]+)(?:,(?:-\w|--[\w-]+))*)(.*)$", line)
        if found:
            after_gap = re.split(r"\s{2,}", found.group(2))
            options.append((found.group(1).split(","), after_gap[-1].strip() if len(after_gap) > 1 else ""))
        elif options and not options[-1][1] and re.match(r"\s{8,}\S", line):
            options[-1] = (options[-1][0], line.strip())
    return options


def section(text, name):
    """The lines of a rendered manual page's section `name`, up to the next heading."""
    found = re.search(rf"^{name}\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)", text, flags=re.M | re.S)
    return found.group(1) if found else ""


def flat(text):
    return " ".join(text.split())


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = Path(tempfile.mkdtemp(prefix="tessaly-install-"))
        try:
            cls.hidden = [ARGS.build, ARGS.source, Path(ARGS.onnxruntime).resolve().parent]
            for folder in cls.hidden:
                assert not cls.temp.resolve().is_relative_to(Path(folder).resolve()), \
                    f"the temporary folder {cls.temp} lies in {folder}, which the installed program must not see"
            root = cls.temp / "root"
            installed = run([ARGS.cmake, "--install", ARGS.build, "--prefix", "/usr"], env={**os.environ, "DESTDIR": str(root)})
            assert installed.returncode == 0, installed.stdout + installed.stderr
            cls.prefix = root / "usr"
            # The installed program, started as a user starts it, but with the build's folders hidden.
            cls.program = cls.temp / "tessaly"
            hidden = " ".join(f"'{folder}'" for folder in cls.hidden)
            cls.program.write_text(f"#!/bin/sh\nexec '{ARGS.without_tree}' {hidden} -- '{cls.prefix}/bin/tessaly' \"$@\"\n")
            cls.program.chmod(0o755)
            cls.home = cls.temp / "home"
            cls.env = {**os.environ, "XDG_CONFIG_HOME": str(cls.home / "config"),
                       "XDG_DATA_HOME": str(cls.home / "data"), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
                       "GDK_BACKEND": "x11", "LC_ALL": "C.UTF-8"}
            cls.help = run([cls.program, "--help"], env=cls.env)
        except BaseException:
            shutil.rmtree(cls.temp)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp)

    def tessaly(self, *args):
        return run([self.program, *args], env=self.env)

    def only(self, pattern):
        found = sorted(self.prefix.glob(pattern))
        self.assertEqual(len(found), 1, f"{pattern}: {found}")
        return found[0]

    def test_the_tree_holds_the_program_what_it_loads_and_every_file_beside_the_built_program(self):
        program = self.prefix / "bin" / "tessaly"
        self.assertTrue(os.access(program, os.X_OK))
        helpers = self.only("lib*/**/tessaly").relative_to(self.prefix)
        for name in ["tessaly_crash_monitor", "tessaly_runtime_exception_helper.so", "libonnxruntime.so.1"]:
            self.assertTrue((self.prefix / helpers / name).is_file(), name)
        # Found relative to the program, wherever the tree is: no absolute search path.
        dynamic = run(["readelf", "-d", program]).stdout
        self.assertIn(f"Library runpath: [$ORIGIN/../{helpers}]", dynamic)
        # Every data file of the build's program folder is installed (the built-in fonts, and any added later).
        built = Path(ARGS.build) / "bin" / "assets"
        beside = sorted(p.relative_to(built) for p in built.rglob("*") if p.is_file())
        self.assertTrue(beside)
        for path in beside:
            self.assertTrue((self.prefix / "share" / "tessaly" / "assets" / path).is_file(), path)

    def test_the_hidden_folders_are_out_of_the_installed_programs_reach(self):
        # What the runs below prove holds only if the build's files cannot be reached under without-tree.
        built = [Path(ARGS.build) / "bin" / "tessaly", Path(ARGS.onnxruntime).resolve(), Path(ARGS.source) / "CMakeLists.txt"]
        for path in built:
            self.assertTrue(path.exists(), path)
        hidden = [str(folder) for folder in self.hidden]
        inside = run([ARGS.without_tree, *hidden, "--", "ls", *built])
        self.assertNotEqual(inside.returncode, 0, inside.stdout)
        self.assertEqual(inside.stdout, "")

    def test_the_installed_program_runs_without_the_build(self):
        self.assertEqual(self.help.returncode, 0, self.help.stderr)
        self.assertIn("Usage: tessaly", self.help.stdout)
        listed = self.tessaly("--list-monitors")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = listed.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["INDEX", "PRIMARY", "RESOLUTION", "ID", "NAME"])
        self.assertEqual(lines[1].split()[0], "1")

    def test_the_desktop_entry_and_metadata_validate_and_name_the_program(self):
        entry = self.prefix / "share" / "applications" / f"{APP_ID}.desktop"
        validated = run(["desktop-file-validate", entry])
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        metainfo = self.prefix / "share" / "metainfo" / f"{APP_ID}.metainfo.xml"
        validated = run(["appstreamcli", "validate", "--no-net", "--no-color", metainfo])
        self.assertEqual(validated.returncode, 0, validated.stdout)
        self.assertNotRegex(validated.stdout, r"(?m)^[EW]:", validated.stdout)
        component = ElementTree.parse(metainfo).getroot()
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("launchable"), entry.name)
        keys = dict(line.split("=", 1) for line in entry.read_text().splitlines() if "=" in line)
        self.assertEqual(keys["Exec"], "tessaly")
        self.assertEqual(keys["Icon"], APP_ID)
        # The version the program reports is the one its metadata, changelog and manual page give.
        version = self.tessaly("--version").stdout.strip()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        self.assertEqual(component.find("releases/release").get("version"), version)
        changelog = gzip.decompress(self.only("share/doc/tessaly/changelog.gz").read_bytes()).decode()
        self.assertTrue(changelog.startswith(f"tessaly ({version}) "), changelog.splitlines()[0])
        page = gzip.decompress(self.only("share/man/man1/tessaly.1.gz").read_bytes()).decode()
        self.assertRegex(page, rf'(?m)^\.TH TESSALY 1 "[^"]+" "Tessaly {re.escape(version)}"')

    def test_the_copyright_file_names_what_the_model_runtime_has_built_in_and_gives_every_licence(self):
        text = self.only("share/doc/tessaly/copyright").read_text(encoding="utf-8")
        # The libraries whose source paths the model runtime's library holds, each with its version.
        paths = run(["strings", self.only("lib*/**/tessaly/libonnxruntime.so.1")]).stdout
        built_in = set(re.findall(r"/buildtrees/([a-z0-9]+)/src/v?([0-9][0-9.-]*?)-[0-9a-f]{10}\.clean/", paths))
        self.assertGreaterEqual({name for name, _ in built_in}, {"abseil", "onnx", "protobuf", "re2"})
        paragraphs = text.split("\n\n")
        for name, version in built_in:
            with self.subTest(library=name):
                own = [p for p in paragraphs if p.startswith(f"Files: third_party/onnxruntime/{name}/*")]
                self.assertEqual(len(own), 1)
                self.assertRegex(own[0], r"(?m)^Copyright: \S")
                self.assertIn(f" {version}, built into libonnxruntime.so.1", flat(own[0]))
        # Every licence a paragraph names is given with a text: below its name there, or in a paragraph of its
        # own (the whole licence, or where Debian keeps it).
        named = {name for p in paragraphs if p.startswith("Files: ")
                 for line in re.findall(r"(?m)^License: (.+)$", p) for name in re.split(r" and | or ", line)}
        given = {found.group(1) for p in paragraphs
                 if (found := re.search(r"(?m)^License: (\S+)\n \S", p))}
        self.assertEqual(named - given, set())

    def test_the_icon_is_where_the_theme_looks_for_it_at_every_size(self):
        theme = self.prefix / "share" / "icons" / "hicolor"
        for size in ICON_SIZES:
            png = (theme / f"{size}x{size}" / "apps" / f"{APP_ID}.png").read_bytes()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", png[16:24]), (size, size))
        svg = ElementTree.parse(theme / "scalable" / "apps" / f"{APP_ID}.svg").getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")

    def manual(self):
        """The installed manual page as man renders it, without overstrikes, and with the words that groff
        hyphenated at a line's end whole again."""
        page = self.only("share/man/man1/tessaly.1.gz")
        rendered = run(["man", "--warnings", "-l", page],
                       env={**self.env, "MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": "200", "MAN_KEEP_FORMATTING": ""})
        self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
        return re.sub(r"\u2010\n\s*", "", re.sub(r".\x08", "", rendered.stdout))

    def test_the_manual_page_renders_and_is_in_step_with_help_and_the_guide(self):
        text = self.manual()
        self.assertIn("tessaly - ", section(text, "NAME"))
        # Each option of --help with its text, and no other.
        options = help_options(self.help.stdout)
        self.assertGreaterEqual(len(options), 8, self.help.stdout)
        described = section(text, "OPTIONS")
        tags = [re.findall(r"(-\w|--[\w-]+)", line) for line in described.splitlines() if re.match(r"\s{0,8}-", line)]
        self.assertEqual(sorted(tags), sorted(names for names, _ in options))
        for names, description in options:
            self.assertIn(flat(description), flat(described), names)
        # The guide's commands, each with what it does.
        guide = (Path(ARGS.source) / "docs" / "guide.md").read_text(encoding="utf-8")
        command_line = guide[guide.index("### From the command line"):]
        command_line = command_line[:command_line.index("\n### ", 1)]
        rows = re.findall(r"^\| `(tessaly [^`]*)` \| (.+) \|$", command_line, flags=re.M)
        self.assertGreaterEqual(len(rows), 5)
        examples = flat(section(text, "EXAMPLES"))
        for command, what in rows:
            self.assertIn(flat(f"{command} {re.sub(r'`', '', what)}"), examples)

    def test_the_manual_page_names_the_installed_guide_and_its_pages_are_there(self):
        named = re.findall(r"(/\S+/guide\.md)\b", section(self.manual(), "SEE ALSO"))
        self.assertEqual(named, ["/usr/share/doc/tessaly/guide.md"])
        # The guide and every page it reaches through relative links, as the source has them, so that the
        # links hold between the installed pages too.
        source_docs = Path(ARGS.source) / "docs"
        installed_docs = self.prefix / "share" / "doc" / "tessaly"
        reached, pending = set(), ["guide.md"]
        while pending:
            name = pending.pop()
            if name in reached:
                continue
            reached.add(name)
            installed = installed_docs / name
            self.assertTrue(installed.is_file(), installed)
            self.assertEqual(installed.read_bytes(), (source_docs / name).read_bytes(), name)
            if name.endswith(".md"):
                for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", installed.read_text(encoding="utf-8")):
                    if not re.match(r"[a-z]+:", target):
                        pending.append(os.path.normpath(str(Path(name).parent / target)))
        self.assertTrue({"models.md", "api.md", "examples/tessaly_api.py"} <= reached, reached)

    def guides_test_model(self):
        """The test model the installed guide's first run picks from the package, in the installed tree."""
        guide = (self.prefix / "share" / "doc" / "tessaly" / "guide.md").read_text(encoding="utf-8")
        first_run = guide.split("## First run", 1)[1].split("\n## ", 1)[0]
        named = sorted(set(re.findall(r"`(/usr/[^`]+\.onnx)`", first_run)))
        self.assertEqual(len(named), 1, named)
        return self.prefix / Path(named[0]).relative_to("/usr")

    def test_the_guides_first_run_names_the_test_model_the_install_holds(self):
        built = Path(ARGS.build) / "tools" / "test_models" / "red_640.onnx"
        self.assertEqual(self.guides_test_model().read_bytes(), built.read_bytes())

    def test_the_manual_page_and_the_guide_say_what_the_update_check_sends_and_where(self):
        code = (Path(ARGS.source) / "src" / "app" / "update_information.hpp").read_text(encoding="utf-8")
        url = "".join(re.search(rf'{name} = "([^"]+)"', code).group(1)
                      for name in ["kUpdateServerUrl", "kAvailableUpdatesInfoPath"])
        guide = (self.prefix / "share" / "doc" / "tessaly" / "guide.md").read_text(encoding="utf-8")
        for where, text in [("manual page", flat(section(self.manual(), "NETWORK"))), ("guide", flat(guide))]:
            for said in [url, "version=", "TESSALY_UPDATE_CHECK", "--no-update-check", "Debian package",
                         "https://downloads.tessaly.app/Lindexa/models/"]:
                self.assertIn(said, text, where)

    def test_bash_completes_every_option_and_the_listed_monitors(self):
        script = self.only("share/bash-completion/completions/tessaly")

        def complete(*words):
            shell = (f"source '{script}'; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                     "_tessaly; printf '%s\\n' \"${COMPREPLY[@]}\"")
            done = run(["bash", "--norc", "--noprofile", "-c", shell, "bash", *words], env=self.env)
            self.assertEqual(done.returncode, 0, done.stderr)
            return sorted(line for line in done.stdout.splitlines() if line)

        every = sorted(name for names, _ in help_options(self.help.stdout) for name in names)
        self.assertEqual(complete("tessaly", ""), every)
        self.assertEqual(complete("tessaly", "--list-"), ["--list-monitors", "--list-windows"])
        monitors = [line.split()[0] for line in self.tessaly("--list-monitors").stdout.splitlines()[1:]]
        self.assertTrue(monitors)
        self.assertEqual(complete(str(self.program), "--monitor", ""), sorted(monitors))

    def test_the_started_programs_windows_match_its_desktop_entry(self):
        entry = (self.prefix / "share" / "applications" / f"{APP_ID}.desktop").read_text()
        wm_class = re.search(r"(?m)^StartupWMClass=(.*)$", entry).group(1)
        program = subprocess.Popen([str(self.program)], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            def main_window():
                if program.poll() is not None:
                    raise AssertionError(f"the program ended with {program.returncode} before its window showed")
                tree = run(["xwininfo", "-root", "-tree"]).stdout
                found = re.search(r'^\s+0x[0-9a-f]+ "Tessaly": \("([^"]*)" "([^"]*)"\)', tree, flags=re.M)
                return found and found.groups()

            instance, klass = poll(main_window, "the main window titled Tessaly")
            self.assertEqual(klass, wm_class)
            self.assertEqual(instance, "tessaly")
            self.assertEqual(self.tessaly("--exit").returncode, 0)
            self.assertEqual(program.wait(timeout=BOUND), 0)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()

    def test_the_guides_first_run_censors_a_red_square_with_the_installed_program_alone(self):
        # The page smoke tests of the installed program instead of the build's, each on a display of its own:
        # its first start's page, then the installed guide's first run (the test model the package holds
        # added through the page, a window with a red square censored).
        for case in ["PageSmoke.TheFirstStartsWindowShowsTheWholeInstancesPage",
                     "PageSmoke.TheRealProgramRendersSavesEditsListsFontsStartsAnInstanceAndExits"]:
            with self.subTest(case=case):
                smoke = run([ARGS.with_wide_display, ARGS.smoke, f"--gtest_filter={case}"], timeout=2 * BOUND,
                            env={**os.environ, "TESSALY_PROGRAM_UNDER_TEST": str(self.program),
                                 "TESSALY_PROGRAM_UNDER_TEST_EXE": str(self.prefix / "bin" / "tessaly"),
                                 "TESSALY_TEST_MODEL_FILE": str(self.guides_test_model())})
                self.assertEqual(smoke.returncode, 0, smoke.stdout + smoke.stderr)
                self.assertIn("[  PASSED  ] 1 test.", smoke.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ["--cmake", "--build", "--source", "--onnxruntime", "--without-tree", "--smoke", "--with-wide-display"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
