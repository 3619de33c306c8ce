"""What a process sees of the netlink event loop: when it is built, what it
holds and how a failed build behaves (what logging handlers may do during
networking calls is in test_net_log_records.py). Each scenario is a fresh
process in a private network namespace."""
from netns import run_in_netns


def test_built_by_the_first_call_that_passes_its_checks_and_no_socket_outlives_a_call():
    run_in_netns(r'''
    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    assert runtime_fds() == [] and netlink_sockets() == []
    raises(lambda: _ffi.add_addr("t0", "10.0.0.1", 33), "invalid IPv4 prefix length: 33")
    raises(lambda: _ffi.add_route("1.2.3", 24, "t0"), "invalid dest 1.2.3: invalid IPv4 address syntax")
    raises(lambda: _ffi.configure_tap("t0", "1.2.3.4 ", 24), "invalid host IP 1.2.3.4 : invalid IPv4 address syntax")
    try:
        _ffi.add_addr("t0", "10.0.0.1", 256)
    except OverflowError:
        pass
    _ffi.create_tap("t1", 0)
    _ffi.write_sysctl("net.ipv4.conf.t1.route_localnet", "1")
    assert runtime_fds() == [] and netlink_sockets() == []

    before = fds()
    _ffi.set_link_up("t0")
    assert runtime_fds() == ["anon_inode:[eventfd]", "anon_inode:[eventpoll]", "anon_inode:[eventpoll]"]
    assert netlink_sockets() == [], (netlink_sockets(), fds())
    held = fds()
    assert len(held) == len(before) + 3, (before, held)

    # Every call, failed or not, closes its own socket before it returns.
    raises_starting(lambda: _ffi.set_link_up("nosuch0"), "Failed to find device nosuch0: ")
    raises_starting(lambda: _ffi.delete_tap("nosuch0"), "Failed to find device nosuch0: ")
    raises(_ffi.get_default_interface, "No default route found")
    for _ in range(50):
        _ffi.configure_tap("t0", "10.0.0.1", 24)
        _ffi.add_route("10.7.0.0", 24, "t0")
        _ffi.flush_addrs("t0")
    _ffi.prepare_tap("t2", 0, "10.0.2.1", 24)
    _ffi.delete_tap("t2")
    assert fds() == held, (fds(), held)
    ''')


def test_a_failed_build_panics_and_the_next_call_builds_again():
    run_in_netns(r'''
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    lowest = os.dup(0)
    os.close(lowest)
    before = fds()
    # Each limit lets the build get one descriptor further: epoll, eventfd, duplicate.
    for limit, code in ((lowest, 24), (lowest + 1, 24), (lowest + 2, 24)):
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
        try:
            _ffi.set_link_up("lo")
        except BaseException as panic:
            assert type(panic).__name__ == "PanicException", repr(panic)
            assert panic.args == ("failed to create tokio runtime for netlink: Too many open files (os error 24)",), panic.args
        else:
            raise AssertionError("no panic at limit %d" % limit)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        assert fds() == before
    assert "UP" not in flags("lo")
    _ffi.set_link_up("lo")
    assert "UP" in flags("lo")
    assert len(runtime_fds()) == 3
    ''')
