"""Runs a script in an interpreter of its own, for calls that could crash or
hang the test run: a crash or a hang then fails the one test. The script may
run as another user."""
import atexit
import functools
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import _ffi

NOBODY = 65534
BUILD_DIR = os.path.dirname(os.path.abspath(_ffi.__file__))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# An import that finds anything but the module under test (PyPy's standard
# library has an _ffi of its own) ends the child at once, saying so.
IMPORT = """\
try:
    import _ffi
except ImportError as error:
    sys.exit("import _ffi failed as uid %d: %s" % (os.getuid(), error))
if os.path.dirname(os.path.abspath(getattr(_ffi, "__file__", ""))) != sys.path[0]:
    sys.exit("import _ffi as uid %d found %r, not the module under test in %s"
             % (os.getuid(), getattr(_ffi, "__file__", _ffi), sys.path[0]))
"""


@functools.lru_cache(maxsize=None)
def module_copy():
    """A folder of root's that every user may read and only root may change,
    holding a copy of the module under test: the build folder may lie in a
    clone that other users cannot enter (a home folder of mode 0700)."""
    folder = tempfile.mkdtemp(prefix="tolvane-module.", dir="/tmp")
    atexit.register(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(_ffi.__file__))
    shutil.copyfile(_ffi.__file__, copy)
    os.chmod(copy, 0o644)
    return folder


def run_child(script, bound=60.0, import_first=True, args=(), user=None):
    """Runs `script` with `args` (after an import of the module under test,
    unless `import_first` is false for a script that sets the scene for the
    import itself) and gives its stdout lines; it must exit with 0 within
    `bound` seconds. With `user`, it runs as that uid and group, without
    supplementary groups, and imports a copy of the module that this user can
    read."""
    command = [sys.executable, "-c"]
    paths, cwd = [BUILD_DIR, TESTS_DIR], None
    if user is not None:
        if os.geteuid() != 0:
            pytest.skip("running a child as another user needs root")
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv (util-linux) is not installed")
        command[:0] = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
        paths, cwd = [module_copy()], "/"
    prelude = "import os, sys\nsys.path[:0] = %r\n" % paths + (IMPORT if import_first else "")
    try:
        done = subprocess.run(command + [prelude + textwrap.dedent(script), *args], capture_output=True,
                              text=True, timeout=bound, cwd=cwd)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child was still running after {bound} s")
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout.splitlines()
