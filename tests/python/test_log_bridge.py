"""Records of the core reach Python's logging through the bridge.

Each scenario writes a namespace-local sysctl, so it runs in a private network
namespace of its own."""
import os

import pytest

import netns

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

BRIDGE_PRELUDE = """
calls = []

class RecordingLogger(logging.Logger):
    def isEnabledFor(self, level):
        calls.append(("isEnabledFor", level))
        return super().isEnabledFor(level)

    def makeRecord(self, *args, **kwargs):
        calls.append(("makeRecord", args, kwargs))
        return super().makeRecord(*args, **kwargs)

logging.setLoggerClass(RecordingLogger)
seen = []

class Keep(logging.Handler):
    def emit(self, record):
        seen.append(record)

logger = logging.getLogger("tolvane_core.sysctl")
logger.addHandler(Keep())
logger.propagate = False

def write():
    _ffi.write_sysctl("net.ipv4.ip_forward", "1")
"""


def run_in_netns(body):
    netns.run_in_netns(body, prelude="REPO_ROOT = %r\n" % REPO_ROOT + BRIDGE_PRELUDE)


def test_debug_record_reaches_logger_named_after_target():
    run_in_netns(
        """
        logger.setLevel(logging.DEBUG)
        write()
        (record,) = seen
        assert record.name == "tolvane_core.sysctl"
        assert record.levelno == logging.DEBUG
        assert record.getMessage() == "sysctl net.ipv4.ip_forward = 1"
        # The file by its place in the repository, whatever folder it was built in.
        assert record.pathname == "tolvane-core/src/sysctl/write_sysctl.cpp", record.pathname
        with open(os.path.join(REPO_ROOT, record.pathname)) as source:
            assert "log::debug(" in source.readlines()[record.lineno - 1]
        made = [c for c in calls if c[0] == "makeRecord"]
        (_, args, kwargs) = made[0]
        assert kwargs == {}
        assert len(args) == 9
        assert args[:2] == ("tolvane_core.sysctl", 10)
        assert args[5:] == ((), None, None, None)
        # First record: one isEnabledFor for the record, then the probe (5, then 10).
        assert [c[1] for c in calls if c[0] == "isEnabledFor"] == [10, 5, 10]
        """
    )


def test_level_probed_once_when_quiet_first():
    run_in_netns(
        """
        logger.setLevel(logging.WARNING)
        write()
        logger.setLevel(logging.DEBUG)
        calls.clear()
        write()
        assert seen == []
        assert calls == []  # dropped before Python is asked
        """
    )


def test_quieter_logger_is_still_honoured():
    run_in_netns(
        """
        logger.setLevel(logging.DEBUG)
        write()
        logger.setLevel(logging.WARNING)
        write()
        assert len(seen) == 1
        assert calls[-1] == ("isEnabledFor", 10)
        """
    )


# Each fault makes the forwarding of the success record raise ValueError("boom").
FAULTS = {
    "filter": """
        def refuse(record):
            raise ValueError("boom")
        logger.addFilter(refuse)
        """,
    "handler": """
        class Failing(logging.Handler):
            def handle(self, record):
                raise ValueError("boom")
        logger.addHandler(Failing())
        """,
    "makeRecord": """
        def make(*args):
            raise ValueError("boom")
        logger.makeRecord = make
        """,
    "isEnabledFor": """
        def enabled(level):
            raise ValueError("boom")
        logger.isEnabledFor = enabled
        """,
    "getLogger": """
        def get(name):
            raise ValueError("boom")
        logging.getLogger = get
        """,
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_failing_logging_is_reported_unraisable_and_the_call_succeeds(fault):
    run_in_netns(
        """
        import textwrap
        logger.setLevel(logging.DEBUG)
        exec(textwrap.dedent(%r))
        reported = []
        sys.unraisablehook = reported.append
        for value in ("1", "0"):
            assert _ffi.write_sysctl("net.ipv4.ip_forward", value) is None
            with open("/proc/sys/net/ipv4/ip_forward") as current:
                assert current.read().strip() == value
        # Every failing record is reported, none is lost, and it names its logger.
        assert [(r.exc_type, str(r.exc_value)) for r in reported] == [(ValueError, "boom")] * 2, reported
        for r in reported:
            assert "tolvane_core.sysctl" in repr(r.object) + str(r.err_msg)
        """ % FAULTS[fault]
    )


def test_handle_gets_what_make_record_returned_as_its_one_argument():
    run_in_netns(
        """
        handled = []

        class TupleLogger(logging.Logger):
            def makeRecord(self, *args):
                return ("made", 1)

            def handle(self, *args):
                handled.append(args)

        logger.__class__ = TupleLogger
        logger.setLevel(logging.DEBUG)
        write()
        assert handled == [(("made", 1),)], handled
        """
    )
