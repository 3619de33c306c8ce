"""Records of the core reach Python's logging through the bridge.

Each scenario writes a namespace-local sysctl, so it runs in a private network
namespace of its own."""
import netns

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
    netns.run_in_netns(body, prelude=BRIDGE_PRELUDE)


def test_debug_record_reaches_logger_named_after_target():
    run_in_netns(
        """
        logger.setLevel(logging.DEBUG)
        write()
        (record,) = seen
        assert record.name == "tolvane_core.sysctl"
        assert record.levelno == logging.DEBUG
        assert record.getMessage() == "sysctl net.ipv4.ip_forward = 1"
        assert record.pathname.endswith(".cpp") and "sysctl" in record.pathname, record.pathname
        assert record.lineno > 0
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
