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

**`src/core`**: `error` (errors); `detail/lock` (internal); `rows.hpp/.cpp` (vector rows); `parts/` (the parts).

Outside `src/`:
"""


def tree(files):
    root = Path(tempfile.mkdtemp(prefix="structure-"))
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
    "src/app/run.cpp": '#include "core/error.hpp"\n',
    "src/core/error.hpp": '#include "core/detail/lock.hpp"\n',
    "src/core/error.cpp": "",
    "src/core/detail/lock.hpp": "",
    "src/core/rows.hpp": "",
    "src/core/rows.cpp": "",
    "src/core/parts/one.cpp": "",
    "src/core/parts/two.cpp": "",
}


class CheckStructure(unittest.TestCase):
    def test_a_tree_that_keeps_the_layout_passes(self):
        self.assertEqual(check(tree(GOOD)), (0, ""))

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
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                code, errors = check(tree({**GOOD, **change}))
                self.assertEqual(code, 1)
                self.assertIn(expected, errors)


if __name__ == "__main__":
    unittest.main()
