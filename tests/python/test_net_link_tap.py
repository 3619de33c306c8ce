"""configure_tap and prepare_tap against the kernel, each scenario in a
private network namespace."""
from netns import run_in_netns


def test_configure_tap_replaces_every_address_and_brings_the_link_up():
    run_in_netns(r'''
    records = capture_records()

    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    for address in ("10.1.0.1/24", "10.2.0.1/16", "192.168.3.3/32"):
        ip("addr", "add", address, "dev", "t0")
    assert _ffi.configure_tap("t0", "10.9.0.1", 24) is None
    assert addrs("t0") == [("10.9.0.1", 24, "10.9.0.255")]
    assert "UP" in flags("t0")
    # Again: the flush removes the address, so the add is not refused.
    _ffi.configure_tap("t0", "10.9.0.1", 32)
    assert addrs("t0") == [("10.9.0.1", 32, None)]
    _ffi.configure_tap("t0", "10.9.0.1", 0)
    assert addrs("t0") == [("10.9.0.1", 0, "255.255.255.255")]
    assert records == [("tolvane_core.route", 10, "Configured TAP t0 with 10.9.0.1/24"),
                       ("tolvane_core.route", 10, "Configured TAP t0 with 10.9.0.1/32"),
                       ("tolvane_core.route", 10, "Configured TAP t0 with 10.9.0.1/0")], records

    raises(lambda: _ffi.configure_tap("t0", "10.9.0.1", 33), "invalid IPv4 prefix length: 33")
    raises(lambda: _ffi.configure_tap("t0", "10.9.0.01", 24), "invalid host IP 10.9.0.01: invalid IPv4 address syntax")
    raises(lambda: _ffi.configure_tap("nosuch0", "10.9.0.1", 24),
           "Failed to find device nosuch0: Received a netlink error message No such device (os error 19)")
    # A multicast address fails at the add, after the flush.
    raises(lambda: _ffi.configure_tap("t0", "224.0.0.9", 24),
           "add_addr 224.0.0.9 on t0: Received a netlink error message Invalid argument (os error 22)")
    assert addrs("t0") == []
    ''')


def test_prepare_tap_creates_configures_and_sets_route_localnet():
    run_in_netns(r'''
    def tun_info(dev):
        return ip_json("-d", "link", "show", "dev", dev)[0]["linkinfo"]["info_data"]

    def route_localnet(dev):
        with open("/proc/sys/net/ipv4/conf/%s/route_localnet" % dev) as f:
            return f.read()

    assert _ffi.prepare_tap("tap0", 1234, "172.16.0.1", 30) is None
    info = tun_info("tap0")
    assert (info["type"], info["persist"], info["user"]) == ("tap", True, 1234), info
    assert addrs("tap0") == [("172.16.0.1", 30, "172.16.0.3")]
    assert "UP" in flags("tap0")
    assert route_localnet("tap0") == "1\n"

    # Once more on the same device: everything runs again and succeeds.
    _ffi.prepare_tap("tap0", 1234, "172.16.0.1", 30, route_localnet=True)
    assert addrs("tap0") == [("172.16.0.1", 30, "172.16.0.3")]

    _ffi.prepare_tap("tap1", 0, "172.16.1.1", 24, False)
    assert addrs("tap1") == [("172.16.1.1", 24, "172.16.1.255")]
    assert route_localnet("tap1") == "0\n"

    # A dot is part of the device name, not a separator.
    _ffi.prepare_tap("tap.1", 0, "172.16.2.1", 24)
    assert route_localnet("tap.1") == "1\n"
    ''')


def test_prepare_tap_checks_come_before_any_device():
    run_in_netns(r'''
    raises(lambda: _ffi.prepare_tap("tap0", 0, "172.16.0.1", 33), "invalid IPv4 prefix length: 33")
    raises(lambda: _ffi.prepare_tap("tap0", 0, "172.16.0.1.", 24),
           "invalid host IP 172.16.0.1.: invalid IPv4 address syntax")
    try:
        _ffi.prepare_tap("tap0", 0, "172.16.0.1", 24, 1)
    except TypeError as error:
        assert str(error) == "argument 'route_localnet': 'int' object is not an instance of 'bool'"
    # A create failure other than "exists" ends the call before configuration.
    long_name = "t" * 16
    raises_starting(lambda: _ffi.prepare_tap(long_name, 0, "172.16.0.1", 24), "")
    assert [l["ifname"] for l in ip_json("link")] == ["lo"]
    ''')
