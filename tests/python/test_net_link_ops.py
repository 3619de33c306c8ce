"""Links, addresses and routes against the kernel, each scenario in a private
network namespace, the outcome observed with `ip -j`."""
from netns import run_in_netns


def test_set_link_up_and_delete_tap():
    run_in_netns(r'''
    records = capture_records()

    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    assert "UP" not in flags("t0")
    assert _ffi.set_link_up("t0") is None
    assert "UP" in flags("t0")
    assert _ffi.set_link_up("t0") is None  # already up: accepted, logged again
    assert _ffi.delete_tap("t0") is None
    assert [l["ifname"] for l in ip_json("link")] == ["lo"]
    assert records == [
        ("tolvane_core.route", 10, "Link t0 set UP"),
        ("tolvane_core.route", 10, "Link t0 set UP"),
        ("tolvane_core.tap", 10, "TAP t0 deleted"),
    ], records

    # Any kind of link goes, not only TAP devices.
    ip("link", "add", "br9", "type", "bridge")
    _ffi.delete_tap("br9")
    assert [l["ifname"] for l in ip_json("link")] == ["lo"]

    no_device = "Received a netlink error message No such device (os error 19)"
    for call in (_ffi.set_link_up, _ffi.delete_tap):
        raises(lambda: call("nosuch0"), "Failed to find device nosuch0: " + no_device)
        raises(lambda: call(""), "Failed to find device : " + no_device)
    assert len(records) == 4 and records[-1][2] == "TAP br9 deleted", records  # failures make no record

    # A NUL ends the name for the kernel: "t1\0x" must not reach t1. The
    # text shows the NUL escaped.
    ip("tuntap", "add", "dev", "t1", "mode", "tap")
    for call in (_ffi.set_link_up, _ffi.delete_tap, _ffi.flush_addrs, lambda name: _ffi.add_addr(name, "10.0.0.1", 24),
                 lambda name: _ffi.add_route("10.0.0.0", 24, name), lambda name: _ffi.configure_tap(name, "10.0.0.1", 24)):
        raises(lambda: call("t1\x00x"), "Failed to find device t1\\x00x: name contains a NUL byte")
    assert [l["ifname"] for l in ip_json("link")] == ["lo", "t1"]
    assert "UP" not in flags("t1")
    ''')


def test_add_addr_and_its_refusals():
    run_in_netns(r'''
    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    _ffi.add_addr("t0", "10.0.0.1", 24)
    _ffi.add_addr("t0", "10.0.1.1", 31)
    _ffi.add_addr("t0", "10.0.2.1", 32)
    _ffi.add_addr("t0", "10.0.3.1", 30)
    assert addrs("t0") == [("10.0.0.1", 24, "10.0.0.255"), ("10.0.1.1", 31, None), ("10.0.2.1", 32, None),
                           ("10.0.3.1", 30, "10.0.3.3")], addrs("t0")

    raises(lambda: _ffi.add_addr("t0", "10.0.0.1", 24), "RTNETLINK answers: File exists")
    raises(lambda: _ffi.add_addr("t0", "224.0.0.5", 24),
           "add_addr 224.0.0.5 on t0: Received a netlink error message Invalid argument (os error 22)")
    raises(lambda: _ffi.add_addr("nosuch0", "10.0.0.1", 24),
           "Failed to find device nosuch0: Received a netlink error message No such device (os error 19)")
    # The checks come first: prefix length, then the address.
    raises(lambda: _ffi.add_addr("t0", "1.2.3", 40), "invalid IPv4 prefix length: 40")
    raises(lambda: _ffi.add_addr("t0", "10.0.0.256", 24), "invalid IP 10.0.0.256: invalid IPv4 address syntax")
    assert len(addrs("t0")) == 4
    ''')


def test_flush_addrs_takes_every_address_of_the_link_only():
    run_in_netns(r'''
    records = capture_records()

    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    ip("tuntap", "add", "dev", "t1", "mode", "tap")
    _ffi.flush_addrs("t0")  # nothing to delete
    # Enough addresses that the kernel's dump comes in many parts: each part
    # must be read before a deletion shifts what the kernel resumes from.
    subprocess.run(["ip", "-batch", "-"], check=True, text=True,
                   input="".join("addr add 10.%d.%d.1/24 dev t0\n" % (n // 250, n % 250) for n in range(1000)))
    ip("addr", "add", "fd00::1/64", "dev", "t0", "nodad")
    ip("addr", "add", "10.6.0.1/24", "dev", "t1")
    ip("addr", "add", "fd01::1/64", "dev", "t1", "nodad")
    _ffi.flush_addrs("t0")
    assert addrs("t0") == [] and addrs("t0", "inet6") == []
    assert addrs("t1") == [("10.6.0.1", 24, None)] and addrs("t1", "inet6") == [("fd01::1", 64, None)]
    assert records == [("tolvane_core.route", 10, "Flushed addresses on t0")] * 2, records
    raises(lambda: _ffi.flush_addrs("nosuch0"),
           "Failed to find device nosuch0: Received a netlink error message No such device (os error 19)")
    ''')


def test_flush_addrs_passes_over_secondaries_the_kernel_removed_with_their_primary():
    # Deleting a primary takes the secondaries of its subnet along; the dump
    # still lists them, and deleting one is refused as EADDRNOTAVAIL.
    run_in_netns(r'''
    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    ip("addr", "add", "10.1.0.1/24", "dev", "t0")
    ip("addr", "add", "10.1.0.2/24", "dev", "t0")
    ip("addr", "add", "10.1.0.3/24", "dev", "t0")
    ip("addr", "add", "10.2.0.1/24", "dev", "t0")
    assert [a.get("local") for a in ip_json("addr", "show", "dev", "t0")[0]["addr_info"] if a.get("secondary")] == \
        ["10.1.0.2", "10.1.0.3"]
    _ffi.flush_addrs("t0")
    assert addrs("t0") == []

    ip("addr", "add", "10.1.0.1/24", "dev", "t0")
    ip("addr", "add", "10.1.0.2/24", "dev", "t0")
    _ffi.configure_tap("t0", "10.9.0.1", 24)
    assert addrs("t0") == [("10.9.0.1", 24, "10.9.0.255")]
    ''')


def test_add_route():
    run_in_netns(r'''
    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    raises(lambda: _ffi.add_route("10.9.0.0", 24, "t0"),
           "add_route 10.9.0.0/24 dev t0: Received a netlink error message Network is down (os error 100)")
    _ffi.set_link_up("t0")
    _ffi.add_route("10.9.0.0", 24, "t0")
    _ffi.add_route("10.8.0.7", 32, "t0")
    _ffi.add_route("0.0.0.0", 0, "t0")
    routes = [(r["dst"], r["dev"], r["protocol"]) for r in ip_json("route", "show", "table", "main")]
    assert routes == [("default", "t0", "static"), ("10.8.0.7", "t0", "static"), ("10.9.0.0/24", "t0", "static")], routes

    raises(lambda: _ffi.add_route("10.9.0.0", 24, "t0"), "RTNETLINK answers: File exists")
    # The host bits are sent as given, and the kernel refuses them.
    raises(lambda: _ffi.add_route("10.0.0.1", 24, "t0"),
           "add_route 10.0.0.1/24 dev t0: Received a netlink error message Invalid argument (os error 22)")
    raises(lambda: _ffi.add_route("10.7.0.0", 24, "nosuch0"),
           "Failed to find device nosuch0: Received a netlink error message No such device (os error 19)")
    raises(lambda: _ffi.add_route("10.0.0.0/24", 40, "t0"), "invalid IPv4 prefix length: 40")
    raises(lambda: _ffi.add_route("10.0.0.0/24", 24, "t0"), "invalid dest 10.0.0.0/24: invalid IPv4 address syntax")
    ''')


def test_get_default_interface():
    run_in_netns(r'''
    raises(_ffi.get_default_interface, "No default route found")
    for dev in ("t0", "t1"):
        ip("tuntap", "add", "dev", dev, "mode", "tap")
        ip("link", "set", dev, "up")
    ip("route", "add", "10.3.0.0/16", "dev", "t0")
    ip("-6", "route", "add", "default", "dev", "t0")
    raises(_ffi.get_default_interface, "No default route found")  # IPv6 plays no part
    ip("route", "add", "default", "dev", "t1")
    assert _ffi.get_default_interface() == "t1"
    ''')


def test_get_default_interface_answers_as_ip_route_show_default():
    # Each set-up holds only default routes, on links d1-d3 (veth, so that
    # next hops have a carrier), and is compared with what `ip route show
    # default` lists first: the main table's default route, its own device or
    # else its first next hop's.
    run_in_netns(r'''
    for n in (1, 2, 3):
        ip("link", "add", "d%d" % n, "type", "veth", "peer", "name", "p%d" % n)
        ip("link", "set", "p%d" % n, "up")
        ip("link", "set", "d%d" % n, "up")
        ip("addr", "add", "10.%d.0.2/16" % n, "dev", "d%d" % n)
    ip("nexthop", "add", "id", "1", "via", "10.1.0.1", "dev", "d1")
    ip("nexthop", "add", "id", "2", "via", "10.2.0.1", "dev", "d2")
    ip("nexthop", "add", "id", "3", "group", "1/2")
    # Each next hop takes 16 bytes: the route is larger than the first part
    # of a dump on a socket that has not been read yet.
    hops_240 = [word for n in range(240)
                for word in ("nexthop", "via", "10.%d.%d.%d" % (1 + n % 2, n // 200, 1 + n % 200))]
    d1_d2 = ("nexthop", "via", "10.1.0.1", "dev", "d1", "nexthop", "via", "10.2.0.1", "dev", "d2")
    d2_d1 = ("nexthop", "via", "10.2.0.1", "dev", "d2", "nexthop", "via", "10.1.0.1", "dev", "d1")

    def default(*words):
        return ("route", "add", "default") + words

    setups = [("default dev d1 table %d, main's dev d2" % table, [default("dev", "d1", "table", str(table)),
                                                                  default("dev", "d2")], "d2")
              for table in (1, 10, 52, 100, 300, 510)]
    setups += [
        ("a default in table 100 only", [default("dev", "d1", "table", "100")], None),
        ("multipath d1, d2", [default(*d1_d2)], "d1"),
        ("multipath d2, d1", [default(*d2_d1)], "d2"),
        ("nexthop group 1/2", [default("nhid", "3")], "d1"),
        ("nexthop 2 alone", [default("nhid", "2")], "d2"),
        ("240 hops in table 100, main's dev d3", [default("table", "100", *hops_240), default("dev", "d3")], "d3"),
    ]
    # `ip` (6.1) sends its dump before it has read anything, so the kernel
    # makes the first part too small for this route and `ip route show`
    # lists nothing at all; `ip route get` shows the route is there.
    beyond_ip = ("240 hops in main", [default(*hops_240)], "d1")

    def delete_default_routes():
        # Not `ip route flush`, which cannot delete a route through a nexthop group.
        for table in ("main", "1", "10", "52", "100", "300", "510"):
            while subprocess.run(["ip", "-4", "route", "del", "default", "table", table],
                                 capture_output=True).returncode == 0:
                pass

    wrong = []
    for name, commands, expected in setups + [beyond_ip]:
        delete_default_routes()
        for command in commands:
            ip(*command)
        if name == beyond_ip[0]:
            assert ip_json("route", "get", "192.0.2.1")[0]["dev"] in ("d1", "d2")
        else:
            shown = ip_json("-4", "route", "show", "default")
            by_ip = (shown[0].get("dev") or shown[0]["nexthops"][0]["dev"]) if shown else None
            assert by_ip == expected, (name, shown)
        try:
            ours = _ffi.get_default_interface()
        except OSError as error:
            ours = error.args[0]
        if ours != (expected or "No default route found"):
            wrong.append((name, ours, expected))
    assert wrong == [], wrong
    ''')


def test_get_default_interface_refuses_a_name_that_is_not_utf8():
    run_in_netns(r'''
    subprocess.run([b"ip", b"tuntap", b"add", b"dev", b"t\xff", b"mode", b"tap"], check=True)
    subprocess.run([b"ip", b"link", b"set", b"t\xff", b"up"], check=True)
    subprocess.run([b"ip", b"route", b"add", b"default", b"dev", b"t\xff"], check=True)
    index = [l["ifindex"] for l in ip_json("link") if l["ifname"] != "lo"][0]
    raises(_ffi.get_default_interface,
           'get link: the name of interface %d is not valid UTF-8: "t\\xff"' % index)
    ''')


def test_a_logger_level_is_read_once_per_target():
    # The bridge probes a target's logger once; a later change of its level
    # is not seen by that process.
    run_in_netns(r'''
    import logging
    records = capture_records("tolvane_core.route")
    logging.getLogger("tolvane_core.route").setLevel(logging.INFO)
    _ffi.set_link_up("lo")
    logging.getLogger("tolvane_core.route").setLevel(logging.DEBUG)
    _ffi.set_link_up("lo")
    assert records == [], records
    # Another target has its own probe.
    records_tap = capture_records("tolvane_core.tap")
    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    _ffi.delete_tap("t0")
    assert records_tap == [("tolvane_core.tap", 10, "TAP t0 deleted")], records_tap
    ''')


def test_a_caller_without_the_right_to_change_the_network():
    # The calls run in a child that has given up CAP_NET_ADMIN, in the same namespace.
    run_in_netns(r'''
    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    ip("tuntap", "add", "dev", "t1", "mode", "tap")
    ip("addr", "add", "10.0.0.1/24", "dev", "t0")
    child = """
import sys
sys.path.insert(0, %r)
import _ffi
calls = [lambda: _ffi.set_link_up("t0"), lambda: _ffi.delete_tap("t0"), lambda: _ffi.add_addr("t0", "10.1.0.1", 24),
         lambda: _ffi.add_route("10.2.0.0", 24, "t0"), lambda: _ffi.flush_addrs("t0"), lambda: _ffi.flush_addrs("t1"),
         lambda: _ffi.configure_tap("t1", "10.3.0.1", 24)]
for call in calls:
    try:
        print(repr(call()))
    except OSError as error:
        print(error.args[0])
""" % BUILD_DIR
    done = subprocess.run(["setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin", sys.executable, "-c", child],
                          capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == [
        "Operation not permitted",
        "Failed to delete t0: Received a netlink error message Operation not permitted (os error 1)",
        "Operation not permitted",
        "Operation not permitted",
        "Operation not permitted",  # at the first deletion
        "None",  # a link without addresses needs no deletion
        "Operation not permitted",
    ], done.stdout + done.stderr
    assert addrs("t0") == [("10.0.0.1", 24, "10.0.0.255")]
    ''')
