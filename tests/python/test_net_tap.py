"""create_tap and write_sysctl against the real kernel.

Every scenario runs in a child process inside a network namespace of its own
(unshare -n), which first checks that it is not the host's namespace and that
only lo exists; nothing here touches the host's interfaces or sysctls.
"""
import netns

TAP_PRELUDE = """
class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

RECORDS = Records()
for name in ("tolvane_core.tap", "tolvane_core.sysctl"):
    logging.getLogger(name).setLevel(logging.DEBUG)
    logging.getLogger(name).addHandler(RECORDS)

def messages(logger):
    return [(r.levelno, r.getMessage()) for r in RECORDS.records if r.name == logger]

def os_error(call, *args):
    try:
        call(*args)
    except OSError as exc:
        assert type(exc) is OSError, type(exc)
        assert len(exc.args) == 1 and exc.errno is None and exc.strerror is None, exc.args
        return exc.args[0]
    raise AssertionError("no OSError from %r%r" % (call, args))

def link(name):
    out = subprocess.run(["ip", "-j", "-d", "link", "show", name], capture_output=True, text=True)
    return json.loads(out.stdout)[0] if out.returncode == 0 else None

def open_fds():
    return sorted(os.listdir("/proc/self/fd"))
"""


def run_in_netns(body, wrapper=()):
    netns.run_in_netns(body, prelude=TAP_PRELUDE, wrapper=wrapper, timeout=60)


def test_create_tap_makes_a_persistent_tap_for_the_owner():
    run_in_netns(
        """
        before = open_fds()
        assert _ffi.create_tap("tap0", 4242) is None
        assert open_fds() == before
        info = link("tap0")["linkinfo"]
        assert info["info_kind"] == "tun", info
        data = info["info_data"]
        assert data["type"] == "tap" and data["persist"] is True and data["pi"] is False, data
        assert str(data["user"]) == "4242", data

        records = [r for r in RECORDS.records if r.name == "tolvane_core.tap"]
        assert [(r.levelno, r.getMessage()) for r in records] == [(10, "TAP tap0 created (owner UID 4242)")]
        assert records[0].pathname.endswith(".cpp") and records[0].lineno > 0, records[0].pathname

        # An existing persistent TAP that nobody holds is attached again.
        assert _ffi.create_tap("tap0", 4242) is None

        # 15 bytes fit, 16 do not; an empty name lets the kernel choose one.
        assert _ffi.create_tap("abcdefghijklmno", 0) is None
        assert link("abcdefghijklmno") is not None
        assert os_error(_ffi.create_tap, "abcdefghijklmnop", 0) == "TAP name too long: abcdefghijklmnop (max 15)"
        assert os_error(_ffi.create_tap, "\\u00e9" * 8, 0) == "TAP name too long: %s (max 15)" % ("\\u00e9" * 8)
        assert _ffi.create_tap("", 0) is None
        assert open_fds() == before
        """
    )


def test_create_tap_refusals():
    run_in_netns(
        """
        import fcntl, struct, time
        before = open_fds()

        # An owner the kernel cannot map: refused, and the half-made device goes with the descriptor.
        assert os_error(_ffi.create_tap, "tapowner", 4294967295) == "TUNSETOWNER tapowner: errno 22"
        assert link("tapowner") is None

        # A name that is not a TAP device.
        assert os_error(_ffi.create_tap, "lo", 0) == "lo: errno 22"

        # A TAP device held by another descriptor is busy at TUNSETIFF: not retried.
        holder = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(holder, 0x400454CA, struct.pack("16sH22x", b"held0", 0x1002))
        RECORDS.records.clear()
        start = time.monotonic()
        assert os_error(_ffi.create_tap, "held0", 0) == "Device or resource busy"
        assert time.monotonic() - start < 0.09
        assert RECORDS.records == []
        os.close(holder)

        # A NUL would cut the name short in the kernel.
        assert os_error(_ffi.create_tap, "tap\\x00x", 0) == "TAP name contains a NUL byte"
        assert link("tap") is None
        assert open_fds() == before

        # Argument conversion comes first.
        try:
            _ffi.create_tap("tap1", 4294967296)
        except OverflowError as exc:
            assert str(exc) == "out of range integral type conversion attempted"
        else:
            raise AssertionError("no OverflowError")
        assert link("tap1") is None
        """
    )


def test_create_tap_without_net_admin_is_not_permitted():
    # Root without capabilities can still open the control device, but may not make a device.
    run_in_netns(
        """
        assert os_error(_ffi.create_tap, "tap0", 0) == "Operation not permitted"
        assert link("tap0") is None
        """,
        wrapper=("setpriv", "--inh-caps=-all", "--bounding-set=-all"),
    )


def test_missing_control_device_is_reported_before_the_name_length():
    # A private mount namespace hides /dev/net/tun under an empty tmpfs.
    script = 'mount -t tmpfs tmpfs /dev/net && exec "$@"'
    run_in_netns(
        """
        assert os_error(_ffi.create_tap, "abcdefghijklmnop", 0) == "No such file or directory (os error 2)"
        assert os_error(_ffi.create_tap, "tap0", 0) == "No such file or directory (os error 2)"
        """,
        wrapper=("-m", "sh", "-c", script, "sh"),
    )


def test_write_sysctl_writes_namespace_local_keys():
    run_in_netns(
        """
        def read(path):
            with open(path) as f:
                return f.read()

        before = open_fds()
        assert _ffi.write_sysctl("net.ipv4.ip_forward", "1") is None
        assert read("/proc/sys/net/ipv4/ip_forward") == "1\\n"
        assert _ffi.write_sysctl("net/ipv4/conf/lo/route_localnet", "1") is None
        assert read("/proc/sys/net/ipv4/conf/lo/route_localnet") == "1\\n"
        # An empty value only truncates; the kernel keeps its value and success is logged.
        assert _ffi.write_sysctl("net.ipv4.ip_forward", "") is None
        assert read("/proc/sys/net/ipv4/ip_forward") == "1\\n"
        assert messages("tolvane_core.sysctl") == [
            (10, "sysctl net.ipv4.ip_forward = 1"),
            (10, "sysctl net/ipv4/conf/lo/route_localnet = 1"),
            (10, "sysctl net.ipv4.ip_forward = "),
        ]
        RECORDS.records.clear()

        cases = [
            ("net.ipv4.no_such_parameter", "1", "No such file or directory (os error 2)"),
            ("net.ipv4.ip_forward", "abc", "Invalid argument (os error 22)"),
            ("", "1", "Is a directory (os error 21)"),
            ("net.ipv4.conf.lo", "1", "Is a directory (os error 21)"),
            ("net.ipv4.\\x00x", "1", "file name contained an unexpected NUL byte"),
        ]
        for key, value, reason in cases:
            assert os_error(_ffi.write_sysctl, key, value) == "sysctl write %s = %s: %s" % (key, value, reason)

        # Every dot of a key is a separator, even one inside an interface name.
        assert _ffi.create_tap("tap.1", 0) is None
        assert os.path.exists("/proc/sys/net/ipv4/conf/tap.1/route_localnet")
        assert os_error(_ffi.write_sysctl, "net.ipv4.conf.tap.1.route_localnet", "1") == (
            "sysctl write net.ipv4.conf.tap.1.route_localnet = 1: No such file or directory (os error 2)"
        )
        assert read("/proc/sys/net/ipv4/conf/tap.1/route_localnet") == "0\\n"

        # A key that would leave /proc/sys is refused before anything is opened.
        target = "/tmp/tolvane_sysctl_escape_%d" % os.getpid()
        for key in (".tmp.tolvane_sysctl_escape_%d" % os.getpid(), target):
            assert os_error(_ffi.write_sysctl, key, "1") == (
                "sysctl write %s = 1: the key must not begin with '.' or '/' "
                "(it would name a path outside /proc/sys)" % key
            )
        assert not os.path.exists(target)
        assert messages("tolvane_core.sysctl") == []
        assert open_fds() == before
        """
    )
