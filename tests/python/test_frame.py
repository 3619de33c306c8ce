"""The module frame: registration, argument parsing, conversion and the call frame."""
import decimal
import importlib.util
import math
import shutil
import subprocess

import pytest

import _ffi
from child import run_child

MODULE_ORDER = [
    "has_native_networking",
    "has_native_qmp",
    "has_native_disk_io",
    "has_native_firecracker_api",
    "create_tap",
    "delete_tap",
    "set_link_up",
    "flush_addrs",
    "add_addr",
    "configure_tap",
    "prepare_tap",
    "add_route",
    "get_default_interface",
    "write_sysctl",
    "clone_or_sparse_copy",
    "decompress_zstd_sparse",
    "firecracker_request",
    "firecracker_wait_for_socket",
    "_QmpClient",
]

PROBES = MODULE_ORDER[:4]


def test_all_lists_every_name_in_order_and_each_is_an_attribute():
    assert _ffi.__all__ == MODULE_ORDER
    for name in MODULE_ORDER:
        assert hasattr(_ffi, name)
    assert _ffi.__doc__ == "Private Python extension module. Public Python code lives in wrapper modules."


def test_probes_return_true_and_belong_to_the_module():
    for name in PROBES:
        probe = getattr(_ffi, name)
        assert probe() is True
        assert probe.__module__ == "_ffi"
        with pytest.raises(TypeError):
            probe(1)


def test_docstrings_carry_text_signatures():
    assert _ffi.has_native_qmp.__doc__.endswith("Return whether the native QMP client is available.")
    # PyPy moves the signature out of __doc__, leaving nothing behind.
    assert _ffi.create_tap.__doc__ in ("create_tap(name, owner_uid)\n--\n\n", "", None)
    assert _ffi.create_tap.__text_signature__ in (None, "(name, owner_uid)")


def test_class_identity():
    cls = _ffi._QmpClient
    assert cls.__name__ == "_QmpClient"
    assert cls.__module__ == "builtins"


NOT_A_BASE = "type '_ffi._QmpClient' is not an acceptable base type"


def test_new_refuses_every_other_type_before_allocating():
    # Each refused call used to write past the end of an object of the named
    # type's size; a thousand of them corrupted the heap.
    lines = run_child(
        """
        class Plain:
            pass
        texts = set()
        for cls in [object, list, Exception, Plain]:
            for _ in range(1000):
                try:
                    _ffi._QmpClient.__new__(cls, "/x")
                except TypeError as error:
                    texts.add(str(error))
        print(*sorted(texts), sep="\\n")
        """
    )
    assert lines == [f"_QmpClient.__new__({name}): {name} is not a subtype of _QmpClient"
                     for name in ["Exception", "Plain", "list", "object"]]


def test_class_statements_naming_the_class_as_a_base_are_refused():
    cls = _ffi._QmpClient
    for make in [
        lambda: type("X", (cls,), {}),
        lambda: type("X", (Exception, cls), {}),
        lambda: type("X", (list, cls), {}),
    ]:
        with pytest.raises(TypeError) as caught:
            make()
        assert str(caught.value) == NOT_A_BASE
    with pytest.raises(TypeError) as caught:
        class Derived(cls):  # noqa: F841
            pass
    assert str(caught.value) == NOT_A_BASE


def test_a_subclass_that_gets_through_is_never_read_as_a_client():
    # A base whose __init_subclass__ does not pass the call on lets a class
    # statement through; with a second built-in base its instances have that
    # base's layout, and reading them as a client crashed.
    lines = run_child(
        """
        class Quiet:
            def __init_subclass__(cls, **kwargs):
                pass
        class Same(Quiet, _ffi._QmpClient):
            pass
        class Listy(list, Quiet, _ffi._QmpClient):
            pass
        calls = [
            lambda: _ffi._QmpClient.__new__(Same, "/x"),
            lambda: object.__new__(Same).close(),
            lambda: Listy().close(),
            lambda: Listy().execute("stop", None),
        ]
        for call in calls:
            try:
                call()
                print("accepted")
            except TypeError as error:
                print(error)
        """
    )
    assert lines == [NOT_A_BASE] * 4


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: _ffi.create_tap("tap0"),
         "create_tap() missing 1 required positional argument: 'owner_uid'"),
        (lambda: _ffi.create_tap("tap0", 1, 2),
         "create_tap() takes 2 positional arguments but 3 were given"),
        (lambda: _ffi.prepare_tap("t", 1, "10.0.0.1", 24, True, 6),
         "prepare_tap() takes from 4 to 5 positional arguments but 6 were given"),
        (lambda: _ffi.create_tap("tap0", name="tap1"),
         "create_tap() got multiple values for argument 'name'"),
        (lambda: _ffi.create_tap("tap0", uid=1),
         "create_tap() got an unexpected keyword argument 'uid'"),
        (lambda: _ffi.add_addr(),
         "add_addr() missing 3 required positional arguments: 'name', 'ip', and 'prefix_len'"),
        (lambda: _ffi._QmpClient(),
         "_QmpClient.__new__() missing 1 required positional argument: 'socket_path'"),
        (lambda: _ffi._QmpClient("/nonexistent").connect(),
         "_QmpClient.connect() missing 2 required positional arguments: 'timeout' and 'read_timeout'"),
        (lambda: _ffi.firecracker_request("/nonexistent", "GET", "/", timeout=1.0),
         "firecracker_request() missing 1 required positional argument: 'body_json'"),
        (lambda: _ffi.add_route(5, 24, "lo"),
         "argument 'dest': 'int' object is not an instance of 'str'"),
        (lambda: _ffi.delete_tap(None),
         "argument 'name': 'None' is not an instance of 'str'"),
        (lambda: _ffi.prepare_tap("t", 0, "not-an-address", 33, route_localnet=1),
         "argument 'route_localnet': 'int' object is not an instance of 'bool'"),
        (lambda: _ffi._QmpClient("/nonexistent").snapshot_save("j", "t", "v", "vda"),
         "argument 'devices': Can't extract `str` to `Vec`"),
        (lambda: _ffi._QmpClient("/nonexistent").snapshot_save("j", "t", "v", {"vda"}),
         "argument 'devices': 'set' object is not an instance of 'Sequence'"),
        (lambda: _ffi._QmpClient("/nonexistent").snapshot_delete("j", "t", ["vda", 3]),
         "argument 'devices': 'int' object is not an instance of 'str'"),
    ],
)
def test_argument_errors_are_type_errors_with_exact_text(call, text):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text


# These run on the host's own namespace: if a value were ever taken by
# mistake, the address (and the prefix 33) would still be refused before any
# work, so a regression fails here instead of changing the host.
@pytest.mark.parametrize(
    "call",
    [
        lambda: _ffi.add_addr("lo", "not-an-address", 256),
        lambda: _ffi.add_addr("lo", "not-an-address", -1),
        lambda: _ffi.prepare_tap("t", 4294967296, "not-an-address", 33),
    ],
)
def test_out_of_range_integers_raise_overflow_error_without_prefix(call):
    with pytest.raises(OverflowError) as caught:
        call()
    assert str(caught.value) == "out of range integral type conversion attempted"


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


_NO_INDEX = "'{}' object cannot be interpreted as an integer"


@pytest.mark.parametrize(
    "name, value, error, text",
    [
        ("prefix_len", 33.9, TypeError, "argument 'prefix_len': " + _NO_INDEX.format("float")),
        ("prefix_len", -0.5, TypeError, "argument 'prefix_len': " + _NO_INDEX.format("float")),
        ("prefix_len", decimal.Decimal("40.7"), TypeError, "argument 'prefix_len': " + _NO_INDEX.format("Decimal")),
        ("prefix_len", "24", TypeError, "argument 'prefix_len': " + _NO_INDEX.format("str")),
        ("prefix_len", _Index(256), OverflowError, "out of range integral type conversion attempted"),
        ("prefix_len", _Index(-1), OverflowError, "out of range integral type conversion attempted"),
        ("owner_uid", 1.9, TypeError, "argument 'owner_uid': " + _NO_INDEX.format("float")),
        ("owner_uid", _Index(2**32), OverflowError, "out of range integral type conversion attempted"),
        ("chunk_size", 1.5, TypeError, "argument 'chunk_size': " + _NO_INDEX.format("float")),
        ("chunk_size", decimal.Decimal(4096), TypeError, "argument 'chunk_size': " + _NO_INDEX.format("Decimal")),
    ],
)
def test_integer_arguments_refuse_non_integers(name, value, error, text):
    # Even a value taken by mistake could not lead to work on the host: the
    # prefix length 33 and the address are refused before anything is opened.
    calls = {
        "prefix_len": lambda v: _ffi.prepare_tap("t", 0, "not-an-address", v),
        "owner_uid": lambda v: _ffi.prepare_tap("t", v, "not-an-address", 33),
        "chunk_size": lambda v: _ffi.decompress_zstd_sparse("/nonexistent/a", "/nonexistent/b", v),
    }
    with pytest.raises(error) as caught:
        calls[name](value)
    assert type(caught.value) is error
    assert str(caught.value) == text


@pytest.mark.parametrize("owner_uid, prefix_len", [(True, 33), (_Index(7), 33), (0, _Index(33)), (_Index(2**32 - 1), 33)])
def test_integer_arguments_take_ints_bools_and_index_objects(owner_uid, prefix_len):
    # Both convert; the prefix check after conversion then refuses 33, before
    # any work (and the address after it would be refused too).
    with pytest.raises(OSError) as caught:
        _ffi.prepare_tap("t", owner_uid, "not-an-address", prefix_len)
    assert str(caught.value) == "invalid IPv4 prefix length: 33"


def test_interpreter_conversion_errors_pass_unchanged(tmp_path):
    with pytest.raises(OverflowError) as caught:
        _ffi.decompress_zstd_sparse(str(tmp_path / "a"), str(tmp_path / "b"), -1)
    assert not str(caught.value).startswith("argument")
    with pytest.raises(UnicodeEncodeError):
        _ffi.delete_tap("\udcff")


class _IndexRaisesWithCause:
    def __index__(self):
        raise TypeError("no index here") from ValueError("root cause")


class _IndexRaisesSubclass:
    def __index__(self):
        class Special(TypeError):
            pass

        raise Special("special")


def test_type_error_is_rewrapped_keeping_its_cause_and_subclasses_pass(tmp_path):
    src, dst = str(tmp_path / "a"), str(tmp_path / "b")
    with pytest.raises(TypeError) as caught:
        _ffi.decompress_zstd_sparse(src, dst, _IndexRaisesWithCause())
    assert str(caught.value) == "argument 'chunk_size': no index here"
    assert type(caught.value) is TypeError
    assert isinstance(caught.value.__cause__, ValueError)
    assert str(caught.value.__cause__) == "root cause"
    with pytest.raises(TypeError) as caught:
        _ffi.decompress_zstd_sparse(src, dst, _IndexRaisesSubclass())
    assert str(caught.value) == "special"
    assert type(caught.value) is not TypeError


def _numpy_like_bool(result, name="bool_"):
    cls = type(name, (), {"__bool__": lambda self: result, "__module__": "numpy"})
    return cls()


def test_numpy_bool_rule():
    # The prefix check comes after conversion, so its error proves the flag was taken.
    for flag in (_numpy_like_bool(True), _numpy_like_bool(False, "bool")):
        with pytest.raises(OSError) as caught:
            _ffi.prepare_tap("t", 0, "10.0.0.1", 33, route_localnet=flag)
        assert str(caught.value) == "invalid IPv4 prefix length: 33"
    with pytest.raises(TypeError) as caught:
        _ffi.prepare_tap("t", 0, "10.0.0.1", 33, route_localnet=_numpy_like_bool(1))
    assert str(caught.value).startswith("argument 'route_localnet': '")
    bare = type("bool_", (), {"__module__": "numpy", "__bool__": None})
    del bare.__bool__
    with pytest.raises(TypeError) as caught:
        _ffi.prepare_tap("t", 0, "10.0.0.1", 33, route_localnet=bare())
    assert "does not define a '__bool__' conversion" in str(caught.value)


def test_int_timeout_is_taken_as_float(tmp_path):
    with pytest.raises(OSError) as caught:
        _ffi.firecracker_wait_for_socket(str(tmp_path / "missing.sock"), 0)
    assert str(caught.value) == "wait_for_socket timed out"


def test_panic_is_a_base_exception_not_caught_as_exception():
    with pytest.raises(BaseException) as caught:
        try:
            _ffi.firecracker_request("/nonexistent", "GET", "/", None, math.inf)
        except Exception:  # noqa: BLE001 - the point is that this does not catch it
            pytest.fail("PanicException was caught as an Exception")
    panic = caught.value
    assert type(panic).__name__ == "PanicException"
    assert type(panic).__module__ == "pyo3_runtime"
    assert type(panic).__mro__[1] is BaseException
    assert type(panic).__doc__
    assert str(panic) == "cannot convert float seconds to Duration: value is either too big or NaN"


def test_second_exec_in_one_process_panics_and_adds_nothing():
    spec = importlib.util.spec_from_file_location("_ffi", _ffi.__file__)
    again = importlib.util.module_from_spec(spec)
    with pytest.raises(BaseException) as caught:
        spec.loader.exec_module(again)
    assert type(caught.value).__name__ == "PanicException"
    assert str(caught.value) == "called `Result::unwrap()` on an `Err` value: SetLoggerError(())"
    assert not hasattr(again, "__all__")
    assert not hasattr(again, "has_native_qmp")


class _HugeLength:
    """A sequence whose __len__ is far beyond what could be reserved."""

    def __len__(self):
        return 2**59

    def __getitem__(self, index):
        if index < 2:
            return ["vda", 3][index]
        raise IndexError(index)


# The length must not matter: the items are converted, and the first that is
# not a str (an int in both) is refused.
@pytest.mark.parametrize("devices", [range(2**40), _HugeLength()], ids=["range", "huge_len"])
def test_sequence_length_never_decides_the_outcome(devices):
    with pytest.raises(TypeError) as caught:
        _ffi._QmpClient("/nonexistent/qmp.sock").snapshot_delete("j", "t", devices)
    assert str(caught.value) == "argument 'devices': 'int' object is not an instance of 'str'"


@pytest.mark.parametrize(
    "call",
    [
        lambda client: client.close(),
        lambda client: client.query_jobs(),
        lambda client: client.connect(1.0, 1.0),
        lambda client: client.execute("stop", None),
    ],
)
def test_instance_made_without_the_constructor_is_refused(call):
    client = object.__new__(_ffi._QmpClient)
    with pytest.raises(TypeError) as caught:
        call(client)
    assert str(caught.value) == "_QmpClient object was not created by _QmpClient()"
    del client  # deallocation of an instance without native state


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listed = subprocess.run([nm, "-D", "--defined-only", _ffi.__file__], capture_output=True, text=True,
                            check=True).stdout
    assert [line.split()[-1] for line in listed.splitlines()] == ["PyInit__ffi"]


# Import hooks that run inside the making of a process-wide value hand the
# interpreter lock to other threads; none of them may then wait for it.
def test_threads_meeting_a_slow_import_do_not_deadlock():
    run_child(
        """
        import builtins, threading, time
        real_import = builtins.__import__

        def slow_import(name, *args, **kwargs):
            if name == "collections.abc":
                time.sleep(0.2)
            return real_import(name, *args, **kwargs)

        builtins.__import__ = slow_import
        import _ffi
        sys.setswitchinterval(1e-6)
        texts = []

        def call():
            try:
                _ffi._QmpClient("/nonexistent/qmp.sock").snapshot_save("j", "t", "v", {"vda"})
            except TypeError as error:
                texts.append(str(error))

        threads = [threading.Thread(target=call) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert texts == ["argument 'devices': 'set' object is not an instance of 'Sequence'"] * 8, texts
        """,
        import_first=False,
    )


def test_import_without_logging_panics_describing_the_python_error():
    lines = run_child(
        """
        sys.modules["logging"] = None
        try:
            import _ffi
        except BaseException as error:
            print(type(error).__name__)
            print(error)
        """,
        import_first=False,
    )
    name, text = lines[:2]
    assert name == "PanicException", lines
    assert text.startswith("Failed to initialize python logging: PyErr { type: <class '"), text
    assert "Error" in text and "traceback: " in text and text.endswith(" }"), text
