import os
import sys

# PyPy's standard library has an _ffi of its own; the build folder goes first.
BUILD_DIR = os.path.abspath(
    os.environ.get("TOLVANE_FFI_BUILD_DIR")
    or os.path.join(os.path.dirname(__file__), "..", "..", "build")
)
sys.path.insert(0, BUILD_DIR)

import _ffi  # noqa: E402

assert os.path.dirname(os.path.abspath(_ffi.__file__)) == BUILD_DIR, _ffi.__file__
