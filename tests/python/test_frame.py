import _ffi

PROBES = [
    "has_native_networking",
    "has_native_qmp",
    "has_native_disk_io",
    "has_native_firecracker_api",
]


def test_probes_return_true_and_belong_to_the_module():
    for name in PROBES:
        probe = getattr(_ffi, name)
        assert probe() is True
        assert probe.__module__ == "_ffi"
