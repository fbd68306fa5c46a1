#!/usr/bin/env python3
"""scripts/check-structure on small trees: what it must refuse, and what it must let pass."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-structure"

ARCHITECTURE = """# Architecture

| folder | namespace | holds |
|---|---|---|
| `src/app` | `a` | top |
| `src/core` | `c` | bottom |

## Files by folder

**`src/app`**: `main.cpp`; `run` (the run).

**`src/core`**: `error` (`Error`, `ErrorLink`, as `chain_text` writes them); `detail/lock` (internal);
`rows.hpp/.cpp` (vector rows, whose internal arithmetic is theirs); `parts/` (the parts): `one.cpp` (the
first); `kernel.hpp/.cpp` (internal: the parts' kernel).

Outside `src/`:
"""


def tree(test, files):
    """A tree of `files` under a folder removed when `test` ends."""
    folder = tempfile.TemporaryDirectory(prefix="structure-")
    test.addCleanup(folder.cleanup)
    root = Path(folder.name)
    (root / "docs").mkdir()
    (root / "docs" / "architecture.md").write_text(ARCHITECTURE)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def check(root):
    done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
    return done.returncode, done.stderr


GOOD = {
    "src/app/main.cpp": '#include "app/run.hpp"\n#include "core/error.hpp"\n',
    "src/app/run.hpp": "",
    "src/app/run.cpp": '#include "core/error.hpp"\n#include "../core/rows.hpp"\n#include "run.hpp"\n',
    "src/core/error.hpp": '#include "core/detail/lock.hpp"\n#include "parts/kernel.hpp"\n',
    # A macro the tree does not define is a library's.
    "src/core/error.cpp": "#include <ft2build.h>\n#include FT_FREETYPE_H\n",
    "src/core/detail/lock.hpp": "",
    "src/core/rows.hpp": "",
    "src/core/rows.cpp": '#define HWY_TARGET_INCLUDE "core/rows.cpp"\n#include <hwy/foreach_target.h>\n',
    "src/core/parts/one.cpp": '#include "kernel.hpp"\n',
    "src/core/parts/two.cpp": "",
    "src/core/parts/kernel.hpp": "",
    "src/core/parts/kernel.cpp": '#include "core/parts/kernel.hpp"\n',
}


class CheckStructure(unittest.TestCase):
    def test_a_tree_that_keeps_the_layout_passes(self):
        self.assertEqual(check(tree(self, GOOD)), (0, ""))

    def test_each_fault_is_named(self):
        cases = [
            ("an include up the layers", {"src/core/error.cpp": '#include "app/run.hpp"\n'},
             "src/core/error.cpp:1: core includes app, a layer above it"),
            ("another library's detail header", {"src/app/run.cpp": '#  include "core/detail/lock.hpp"\n'},
             "src/app/run.cpp:1: includes core's internal detail/ header"),
            ("a file the architecture does not list", {"src/core/clock.hpp": ""},
             "src/core/clock.hpp: missing from the src/core entry"),
            ("a folder outside the table", {"src/extra/x.hpp": ""},
             "src/extra: not in the library table"),
            ("an include up the layers in angle brackets", {"src/core/error.cpp": "#include <app/run.hpp>\n"},
             "src/core/error.cpp:1: core includes app, a layer above it"),
            ("a new file whose name another folder's file has", {"src/core/detail/rows.cpp": ""},
             "src/core/detail/rows.cpp: missing from the src/core entry"),
            ("a file named only in a description", {"src/core/chain_text.cpp": ""},
             "src/core/chain_text.cpp: missing from the src/core entry"),
            ("a file named only as a type", {"src/core/ErrorLink.hpp": ""},
             "src/core/ErrorLink.hpp: missing from the src/core entry"),
            ("an include up the layers from the including file's folder",
             {"src/core/error.cpp": '#include "../app/run.hpp"\n'},
             "src/core/error.cpp:1: core includes app, a layer above it"),
            ("an include up the layers through a folder and back",
             {"src/core/error.cpp": '#include "core/../app/run.hpp"\n'},
             "src/core/error.cpp:1: core includes app, a layer above it"),
            ("another library's detail header through a folder and back",
             {"src/app/run.cpp": '#include "app/../core/detail/lock.hpp"\n'},
             "src/app/run.cpp:1: includes core's internal detail/ header detail/lock.hpp"),
            ("another library's detail header from the including file's folder",
             {"src/app/run.cpp": '#include "../core/detail/lock.hpp"\n'},
             "src/app/run.cpp:1: includes core's internal detail/ header detail/lock.hpp"),
            ("an include up the layers through a macro of the file",
             {"src/core/error.cpp": '#define UP "app/run.hpp"\n#include UP\n'},
             "src/core/error.cpp:1: core includes app, a layer above it (through the macro UP)"),
            ("an include up the layers through a macro of another file",
             {"src/core/error.cpp": "#include RUN_HEADER\n", "src/app/run.hpp": '#define RUN_HEADER <app/run.hpp>\n'},
             "src/core/error.cpp:1: core includes app, a layer above it (through the macro RUN_HEADER)"),
            ("an include up the layers through a macro's arguments",
             {"src/core/error.cpp": "#define TEXT(x) #x\n#include TEXT(app/run.hpp)\n"},
             "src/core/error.cpp:2: core includes app, a layer above it (through a macro)"),
            ("an include up the layers as the file Highway compiles per target",
             {"src/core/rows.cpp": '#define HWY_TARGET_INCLUDE "app/run.cpp"\n#include <hwy/foreach_target.h>\n'},
             "src/core/rows.cpp:1: core includes app, a layer above it (through the macro HWY_TARGET_INCLUDE)"),
            ("an include up the layers over two lines", {"src/core/error.cpp": '#include \\\n  "app/run.hpp"\n'},
             "src/core/error.cpp:1: core includes app, a layer above it"),
            ("another library's header marked internal", {"src/app/run.cpp": '#include "core/parts/kernel.hpp"\n'},
             "src/app/run.cpp:1: includes core's internal header parts/kernel.hpp"),
            ("another library's header marked internal, from the including file's folder",
             {"src/app/run.cpp": '#include "../core/parts/kernel.hpp"\n'},
             "src/app/run.cpp:1: includes core's internal header parts/kernel.hpp"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                code, errors = check(tree(self, {**GOOD, **change}))
                self.assertEqual(code, 1)
                self.assertIn(expected, errors)

    def test_an_entry_for_a_deleted_file_is_named(self):
        cases = [
            ("a pair", {"src/core/error.hpp", "src/core/error.cpp"}, "error"),
            ("a pair written with both suffixes", {"src/core/rows.hpp", "src/core/rows.cpp"}, "rows.hpp/.cpp"),
            ("a file in a listed folder", {"src/core/parts/one.cpp"}, "one.cpp"),
        ]
        for name, deleted, listed in cases:
            with self.subTest(name):
                code, errors = check(tree(self, {path: text for path, text in GOOD.items() if path not in deleted}))
                self.assertEqual(code, 1)
                self.assertIn(f"the src/core entry lists `{listed}`, not in src/core", errors)

    def test_half_of_a_pair_keeps_its_entry(self):
        files = {path: text for path, text in GOOD.items() if path != "src/core/rows.cpp"}
        self.assertEqual(check(tree(self, files)), (0, ""))


if __name__ == "__main__":
    unittest.main()
