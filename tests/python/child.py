"""Runs a script in an interpreter of its own, for calls that could crash or
hang the test run: a crash or a hang then fails the one test."""
import os
import subprocess
import sys
import textwrap

import pytest

import _ffi

PATHS = f"""\
import sys
sys.path[:0] = [{os.path.dirname(os.path.abspath(_ffi.__file__))!r}, {os.path.dirname(os.path.abspath(__file__))!r}]
"""


def run_child(script, bound=60.0, import_first=True):
    """Runs `script` (after an import of the module under test, unless
    `import_first` is false for a script that sets the scene for the import
    itself) and gives its stdout lines; it must exit with 0 within `bound`
    seconds."""
    prelude = PATHS + ("import _ffi\n" if import_first else "")
    try:
        done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                              text=True, timeout=bound)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child was still running after {bound} s")
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout.splitlines()
