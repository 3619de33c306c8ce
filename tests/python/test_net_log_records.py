"""The records of the networking calls as Python's logging sees them: those
made inside a netlink run reach the handlers after the run has given the
event loop back and before the call returns, so a handler may call the
module, also while another thread's call logs. Each scenario is a fresh
process in a private network namespace."""
import os

from netns import run_in_netns

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_a_handler_may_make_a_networking_call_while_it_handles_a_record():
    # The handler brings lo up while it handles the first record of each
    # call; that nested call's record arrives inside the handler, and both
    # arrive before the outer call returns.
    run_in_netns(r'''
    import logging
    seen = []
    class CallsBack(logging.Handler):
        def emit(self, record):
            seen.append((record.name, record.levelno, record.getMessage()))
            if len(seen) == 1:
                _ffi.set_link_up("lo")
    logger = logging.getLogger("tolvane_core")
    logger.addHandler(CallsBack())
    logger.setLevel(logging.DEBUG)
    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    cases = [
        (lambda: _ffi.set_link_up("t0"), ("tolvane_core.route", 10, "Link t0 set UP")),
        (lambda: _ffi.add_addr("t0", "10.0.0.1", 24), ("tolvane_core.route", 10, "Added 10.0.0.1/24 to t0")),
        (lambda: _ffi.flush_addrs("t0"), ("tolvane_core.route", 10, "Flushed addresses on t0")),
        (lambda: _ffi.configure_tap("t0", "10.0.1.1", 24), ("tolvane_core.route", 10, "Configured TAP t0 with 10.0.1.1/24")),
        (lambda: _ffi.add_route("10.9.0.0", 24, "t0"), ("tolvane_core.route", 10, "Route 10.9.0.0/24 via t0")),
        (lambda: _ffi.write_sysctl("net.ipv4.ip_forward", "1"), ("tolvane_core.sysctl", 10, "sysctl net.ipv4.ip_forward = 1")),
        (lambda: _ffi.delete_tap("t0"), ("tolvane_core.tap", 10, "TAP t0 deleted")),
        (lambda: _ffi.create_tap("t1", 0), ("tolvane_core.tap", 10, "TAP t1 created (owner UID 0)")),
    ]
    for call, first in cases:
        ip("link", "set", "lo", "down")
        del seen[:]
        assert call() is None
        seen.append("returned")
        assert seen == [first, ("tolvane_core.route", 10, "Link lo set UP"), "returned"], seen
        assert "UP" in flags("lo"), first
    assert addrs("t1") == []
    ''')


def test_a_handler_that_calls_the_module_while_another_thread_logs_does_not_stop_the_process():
    # The main thread handles a write_sysctl record, with the handler's lock
    # held, and calls set_link_up; meanwhile a second thread's set_link_up
    # logs. Were that record handed over inside its run, the second thread
    # would wait for the handler's lock while holding the event loop, and the
    # main thread for the event loop while holding that lock. A hang ends in
    # the timeout, not in a stuck suite.
    run_in_netns(r'''
    import logging, threading, time
    ip("tuntap", "add", "dev", "t0", "mode", "tap")
    entering = threading.Event()
    seen = []
    class CallsBack(logging.Handler):
        def emit(self, record):
            seen.append((threading.current_thread().name, record.getMessage()))
            if record.name == "tolvane_core.sysctl":
                worker.start()
                entering.wait()
                time.sleep(0.2)  # the worker's call gets into its run meanwhile
                _ffi.set_link_up("lo")
    logger = logging.getLogger("tolvane_core")
    logger.addHandler(CallsBack())
    logger.setLevel(logging.DEBUG)
    def work():
        for _ in range(5):
            entering.set()
            _ffi.set_link_up("t0")
    worker = threading.Thread(target=work, name="worker")
    _ffi.write_sysctl("net.ipv4.ip_forward", "1")
    worker.join()
    # Later calls go on as well.
    _ffi.set_link_up("t0")
    assert "UP" in flags("lo") and "UP" in flags("t0")
    main = threading.main_thread().name
    assert seen[:2] == [(main, "sysctl net.ipv4.ip_forward = 1"), (main, "Link lo set UP")], seen
    assert seen[2:] == [("worker", "Link t0 set UP")] * 5 + [(main, "Link t0 set UP")], seen
    ''', timeout=60)


def test_records_keep_their_order_levels_targets_texts_and_source_places():
    # prepare_tap makes a record before its run (TAP creation), one inside it
    # (configuration) and one after it (route_localnet). Each record's source
    # file lies in the area its target names.
    run_in_netns(r'''
    kept = capture_records(keep=lambda record: record)
    _ffi.prepare_tap("t0", 0, "10.0.0.1", 24)
    _ffi.delete_tap("t0")
    expected = [
        ("tolvane_core.tap", "TAP t0 created (owner UID 0)", "tolvane-core/src/tap/create_tap.cpp",
         '"TAP {} created (owner UID {})"'),
        ("tolvane_core.route", "Configured TAP t0 with 10.0.0.1/24", "tolvane-core/src/route/configure_link.cpp",
         '"Configured TAP {} with {}/{}"'),
        ("tolvane_core.sysctl", "sysctl net/ipv4/conf/t0/route_localnet = 1", "tolvane-core/src/sysctl/write_sysctl.cpp",
         '"sysctl {} = {}"'),
        ("tolvane_core.tap", "TAP t0 deleted", "tolvane-core/src/tap/delete.cpp", '"TAP {} deleted"'),
    ]
    assert [(r.name, r.getMessage()) for r in kept] == [(name, text) for name, text, _, _ in expected], \
        [(r.name, r.getMessage()) for r in kept]
    for record, (_, _, source, statement) in zip(kept, expected):
        assert (record.levelno, record.levelname) == (10, "DEBUG"), record
        assert record.pathname.endswith(source), record.pathname
        with open(os.path.join(REPO, source)) as text:
            line = text.read().splitlines()[record.lineno - 1]
        assert statement in line, (source, record.lineno, line)
    ''', prelude="REPO = %r\n" % REPO)
