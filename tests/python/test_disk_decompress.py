import fcntl
import os
import socket
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import _ffi
from child import NOBODY, run_child
from disk_xfs import extents, sparse_runs, xfs_mount  # noqa: F401 (a fixture)

MIB = 1 << 20


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def zstd_frame(directory, data, *options):
    """`data` compressed by the zstd tool, read from stdin when options say so."""
    if "--stdin" in options:
        options = tuple(o for o in options if o != "--stdin")
        return subprocess.run(["zstd", "-q", "-c"] + list(options), input=data, capture_output=True,
                              check=True).stdout
    raw = os.path.join(directory, "raw.bin")
    write_file(raw, data)
    out = subprocess.run(["zstd", "-q", "-c"] + list(options) + [raw], capture_output=True, check=True).stdout
    os.unlink(raw)
    return out


def leftovers(directory):
    return [name for name in os.listdir(directory) if name.endswith(".tmp")]


@pytest.fixture
def umask_027():
    old = os.umask(0o027)
    yield
    os.umask(old)


def test_one_frame_of_zeros_becomes_a_hole_with_the_new_files_mode(tmp_path, umask_027):
    d = str(tmp_path)
    source, target = os.path.join(d, "zeros.zst"), os.path.join(d, "out", "disk.img")
    write_file(source, zstd_frame(d, bytes(4 * MIB)))
    os.chmod(source, 0o600)
    assert _ffi.decompress_zstd_sparse(source, target) == "sparse"
    st = os.stat(target)
    assert (st.st_size, st.st_blocks) == (4 * MIB, 0)
    assert stat.S_IMODE(st.st_mode) == 0o640
    assert leftovers(os.path.join(d, "out")) == []


CONTENTS = [
    ("data then zero tail", os.urandom(300000) + bytes(2 * MIB)),
    ("zeros around data", bytes(MIB) + os.urandom(5000) + bytes(MIB + 3)),
    ("text", b"hello, image\n" * 1000),
]


@pytest.mark.parametrize("chunk_size", [None, 1, 4096, 3 * MIB])
def test_frames_decode_back_to_back_at_any_chunk_size(tmp_path, chunk_size):
    d = str(tmp_path)
    source, target = os.path.join(d, "frames.zst"), os.path.join(d, "disk.img")
    contents = [c for _, c in CONTENTS]
    if chunk_size == 1:
        contents = [c[:20000] for c in contents]
    # Frames made separately and joined: one with a checksum, one from stdin
    # (no size in its header), one plain.
    frames = [zstd_frame(d, contents[0], "--check"), zstd_frame(d, contents[1], "--stdin"), zstd_frame(d, contents[2])]
    write_file(source, b"".join(frames))
    write_file(target, b"previous image")
    args = (source, target) if chunk_size is None else (source, target, chunk_size)
    assert _ffi.decompress_zstd_sparse(*args) == "sparse"
    assert read_file(target) == b"".join(contents)
    assert leftovers(d) == []


def test_failures_keep_the_target_and_remove_the_temp(tmp_path):
    d = str(tmp_path)
    good = zstd_frame(d, os.urandom(200000))
    inputs = {
        "empty.zst": b"",
        "cut.zst": good[: len(good) // 2],
        "garbage.zst": good + b"this is not a zstd frame",
        "plain.txt": b"just text, long enough to be read as a frame header",
        # The tool adds a checksum by default, so damage inside a raw block shows.
        "corrupt.zst": good[:100] + bytes(100) + good[200:],
        "window.zst": zstd_frame(d, os.urandom(1000), "--long=31", "--stdin"),
    }
    for name, data in inputs.items():
        write_file(os.path.join(d, name), data)
    os.mkdir(os.path.join(d, "dir.zst"))
    target = os.path.join(d, "disk.img")
    cases = [
        ("empty.zst", "incomplete frame"),
        ("cut.zst", "incomplete frame"),
        ("garbage.zst", "Unknown frame descriptor"),
        ("plain.txt", "Unknown frame descriptor"),
        ("window.zst", "Frame requires too much memory for decoding"),
        ("corrupt.zst", "Restored data doesn't match checksum"),
        ("missing.zst", "No such file or directory (os error 2)"),
        ("dir.zst", "Is a directory (os error 21)"),
    ]
    for source, text in cases:
        write_file(target, b"old image")
        write_file(target + ".tmp", b"left by a crashed run")
        with pytest.raises(OSError) as raised:
            _ffi.decompress_zstd_sparse(os.path.join(d, source), target)
        assert raised.value.args == (text,), source
        assert read_file(target) == b"old image"
        assert leftovers(d) == [], source


def bind_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


def make_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # /dev/null
    except PermissionError:
        pytest.skip("making a device node needs CAP_MKNOD")


def make_foreign_file(path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    write_file(path, b"planted by another user")
    os.chown(path, 65534, 65534)


def read_only_file(path):
    write_file(path, b"left by a crashed run")
    os.chmod(path, 0o400)


LEASE_HOLDER = """
import fcntl, os, signal, sys
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
print("leased", flush=True)
sys.stdin.read()
"""


def leased_file(path, held):
    """A leftover under another process's read lease, which refuses an open for writing without blocking."""
    write_file(path, b"left by a crashed run")
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    held.append(holder)
    if holder.stdout.readline() != b"leased\n":
        pytest.skip("this machine gives no file leases")


# What a crashed run, or anyone who can write to the folder, may leave at
# the temporary name; `victim` is a file that only its owner may change,
# `held` collects the processes to end after the test.
LEFTOVERS = [
    ("link to a file", lambda temp, victim, held: os.symlink(victim, temp)),
    ("dangling link", lambda temp, victim, held: os.symlink(victim + ".missing", temp)),
    ("link loop", lambda temp, victim, held: os.symlink(os.path.basename(temp), temp)),
    ("fifo", lambda temp, victim, held: os.mkfifo(temp)),
    ("socket", lambda temp, victim, held: bind_socket(temp)),
    ("device", lambda temp, victim, held: make_device(temp)),
    ("regular file", lambda temp, victim, held: write_file(temp, b"left by a crashed run")),
    ("own read-only file", lambda temp, victim, held: read_only_file(temp)),
    ("file under a lease", lambda temp, victim, held: leased_file(temp, held)),
    ("hard link to a file", lambda temp, victim, held: os.link(victim, temp)),
    ("hard link to the target", lambda temp, victim, held: os.link(temp[:-len(".tmp")], temp)),
    ("file of another user", lambda temp, victim, held: make_foreign_file(temp)),
]


def bounded(call, *args):
    """The call's result or OSError args, failing the test instead of hanging it when the call blocks."""
    outcome = []

    def run():
        try:
            outcome.append(call(*args))
        except OSError as e:
            outcome.append(e.args)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(30)
    assert outcome, "the call did not return within 30 s"
    return outcome[0]


@pytest.mark.parametrize("plant", [c[1] for c in LEFTOVERS], ids=[c[0] for c in LEFTOVERS])
def test_leftover_at_the_temp_name_is_replaced_never_followed(tmp_path, plant, held_processes):
    d = str(tmp_path)
    target, victim = os.path.join(d, "disk.img"), os.path.join(d, "victim")
    good, cut = os.path.join(d, "in.zst"), os.path.join(d, "cut.zst")
    write_file(good, zstd_frame(d, b"new image"))
    write_file(cut, read_file(good)[:-1])
    write_file(victim, b"precious")
    write_file(target, b"old image")
    # A failure before the temp is reached removes the leftover too.
    calls = [(os.path.join(d, "missing.zst"), ("No such file or directory (os error 2)",), b"old image"),
             (cut, ("incomplete frame",), b"old image"),
             (good, "sparse", b"new image")]
    for source, outcome, image in calls:
        plant(target + ".tmp", victim, held_processes)
        assert bounded(_ffi.decompress_zstd_sparse, source, target) == outcome, source
        assert read_file(victim) == b"precious", source
        assert read_file(target) == image, source
        assert leftovers(d) == [], source
    st = os.lstat(target)
    assert stat.S_ISREG(st.st_mode)
    assert (st.st_uid, st.st_nlink) == (os.geteuid(), 1)
    # A new file's mode, never the leftover's read-only one.
    assert stat.S_IMODE(st.st_mode) == 0o666 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.fixture
def held_processes():
    held = []
    yield held
    for process in held:
        process.kill()
        process.wait()


AS_CALLER = """
try:
    print(repr(_ffi.decompress_zstd_sparse(sys.argv[1], sys.argv[2])))
except OSError as e:
    print(repr(e.args))
"""


def mount(*args):
    done = subprocess.run(["mount", *args], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("mount %s refused: %s" % (" ".join(args), done.stderr.strip()))


def overlay_over_two_file_systems(work):
    """An overlay whose upper layer is a tmpfs and lower one the folder's own file system: stat then
    reports each file with the tmpfs's device, and the kernel's lock table with the overlay's."""
    upper_fs, lower, merged = (os.path.join(work, name) for name in ("upper_fs", "lower", "merged"))
    for name in (upper_fs, lower, merged):
        os.mkdir(name)
    mount("-t", "tmpfs", "tmpfs", upper_fs)
    mounted = [upper_fs]
    try:
        os.mkdir(os.path.join(upper_fs, "upper"))
        os.mkdir(os.path.join(upper_fs, "work"))
        mount("-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s/upper,workdir=%s/work"
              % (lower, upper_fs, upper_fs), merged)
        mounted.insert(0, merged)
    except BaseException:
        subprocess.run(["umount", upper_fs])
        raise
    return merged, mounted


@pytest.fixture(params=["plain", "overlay"])
def open_folder(request):
    """A folder that every user may write to, without the sticky bit: anyone may remove what is in it.
    "overlay" puts it on an overlay over two file systems."""
    if os.geteuid() != 0:
        pytest.skip("planting root's files and calling as another user needs root")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv (util-linux) is not installed")
    work = tempfile.mkdtemp(prefix="disk_open_folder.", dir="/tmp")
    os.chmod(work, 0o755)
    mounted = []
    try:
        d = work
        if request.param == "overlay":
            d, mounted = overlay_over_two_file_systems(work)
        os.chmod(d, 0o777)
        yield d
    finally:
        for point in mounted:
            if subprocess.run(["umount", point]).returncode != 0:
                subprocess.run(["umount", "-l", point])
        shutil.rmtree(work, ignore_errors=True)


def decompress_as(user, source, target):
    (outcome,) = run_child(AS_CALLER, args=(source, target), user=user)
    return eval(outcome)


HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_SH if sys.argv[2] == "shared" else fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def hold_locked(path, user, how, held):
    """A process of `user` that holds `path` open under an flock, `how` "shared" or "exclusive"."""
    command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
               sys.executable, "-c", HOLDER, path, how]
    holder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    held.append(holder)
    assert holder.stdout.readline() == b"held\n"


ROOT = 0

# Root's leftovers, perhaps held locked, met by a call of root or of another
# user: (name, mode, holder and its lock, caller, replaced). A running call's
# temp is open to its owner alone; a locked file that others may open is a
# reader's hold on a leftover, which must not stop anyone's call.
FOREIGN_LEFTOVERS = [
    ("readable", 0o644, None, NOBODY, True),
    ("unreadable", 0o600, None, NOBODY, True),
    ("a running call's", 0o600, (ROOT, "exclusive"), NOBODY, False),
    ("readable and locked", 0o644, (ROOT, "exclusive"), NOBODY, True),
    ("group-readable and locked", 0o640, (ROOT, "exclusive"), NOBODY, True),
    ("read-locked by another user", 0o644, (NOBODY, "shared"), ROOT, True),
]


@pytest.mark.parametrize("mode,holder,caller,replaced", [c[1:] for c in FOREIGN_LEFTOVERS],
                         ids=[c[0] for c in FOREIGN_LEFTOVERS])
def test_another_users_leftover_is_replaced_unless_a_call_holds_it(open_folder, held_processes, mode, holder,
                                                                   caller, replaced):
    d = open_folder
    source, target = os.path.join(d, "in.zst"), os.path.join(d, "disk.img")
    write_file(source, zstd_frame(d, b"new image"))
    os.chmod(source, 0o644)
    temp = target + ".tmp"
    write_file(temp, b"root's leftover")
    os.chmod(temp, mode)
    if holder:
        hold_locked(temp, *holder, held_processes)
    outcome = decompress_as(caller, source, target)
    if replaced:
        assert outcome == "sparse"
        assert read_file(target) == b"new image"
        assert os.stat(target).st_uid == caller
        assert leftovers(d) == []
    else:
        assert outcome == ("another decompression into %s is running: its temporary file %s is locked"
                           % (target, temp),)
        assert read_file(temp) == b"root's leftover"
        assert not os.path.exists(target)


def test_a_directory_at_the_temp_name_fails_the_call_and_stays(tmp_path):
    d = str(tmp_path)
    source, target = os.path.join(d, "in.zst"), os.path.join(d, "disk.img")
    write_file(source, zstd_frame(d, b"new image"))
    write_file(target, b"old image")
    os.mkdir(target + ".tmp")
    write_file(os.path.join(target + ".tmp", "inside"), b"kept")
    cases = [(source, "Is a directory (os error 21)"),
             (os.path.join(d, "missing.zst"), "No such file or directory (os error 2)")]
    for src, text in cases:
        with pytest.raises(OSError) as raised:
            _ffi.decompress_zstd_sparse(src, target)
        assert raised.value.args == (text,), src
    assert read_file(os.path.join(target + ".tmp", "inside")) == b"kept"
    assert read_file(target) == b"old image"


@pytest.mark.parametrize("alias", ["the temp name", "a hard link to the temp", "the target", "the target as ./",
                                   "a hard link as the target", "a symbolic link as the target"])
def test_a_source_that_the_call_would_write_over_is_refused_untouched(tmp_path, monkeypatch, alias):
    d = str(tmp_path)
    monkeypatch.chdir(d)
    target = os.path.join(d, "disk.img")
    temp = target + ".tmp"
    data = zstd_frame(d, b"the only copy of this image")
    source = {"the temp name": temp, "the target": target, "the target as ./": "./disk.img"}.get(
        alias, os.path.join(d, "in.zst"))
    write_file(source, data)
    if alias == "a hard link to the temp":
        os.link(source, temp)
    elif alias == "a hard link as the target":
        os.link(source, target)
    elif alias == "a symbolic link as the target":
        os.symlink(source, target)
    if "target" not in alias:
        write_file(target, b"old image")
    with pytest.raises(OSError) as raised:
        _ffi.decompress_zstd_sparse(source, target)
    if "temp" in alias:
        assert raised.value.args == ("source %s is the same file as the temporary file %s" % (source, temp),)
        assert read_file(target) == b"old image"
    else:
        assert raised.value.args == ("source %s is the same file as the target %s" % (source, target),)
        assert read_file(target) == data
    assert read_file(source) == data
    assert sorted(os.listdir(d)) == sorted({os.path.basename(source), "disk.img", os.path.basename(temp)}
                                           if "temp" in alias else {os.path.basename(source), "disk.img"})


def test_refusals_before_any_file_is_opened(tmp_path):
    d = str(tmp_path)
    source = os.path.join(d, "in.zst")
    write_file(source, zstd_frame(d, b"x"))
    cases = [
        ((source, os.path.join(d, "new", "disk.img"), 0), "chunk_size must be greater than zero"),
        ((source, os.path.join(d, "a", "..")), "target path has no filename: " + os.path.join(d, "a", "..")),
        ((source + "\0", os.path.join(d, "b", "disk.img")), "file name contained an unexpected NUL byte"),
        ((source, os.path.join(d, "c\0", "disk.img")), "file name contained an unexpected NUL byte"),
    ]
    for args, text in cases:
        with pytest.raises(OSError) as raised:
            _ffi.decompress_zstd_sparse(*args)
        assert raised.value.args == (text,)
    # chunk_size 0 comes before the directories; the others make them first.
    assert sorted(os.listdir(d)) == ["a", "b", "in.zst"]


def test_empty_source_still_creates_the_parent_directories(tmp_path):
    d = str(tmp_path)
    write_file(os.path.join(d, "empty.zst"), b"")
    with pytest.raises(OSError, match="^incomplete frame$"):
        _ffi.decompress_zstd_sparse(os.path.join(d, "empty.zst"), os.path.join(d, "x", "y", "disk.img"))
    assert os.listdir(os.path.join(d, "x", "y")) == []


@pytest.mark.parametrize("chunk_size", [1 << 62, (1 << 64) - 1])
def test_unallocatable_chunk_size_is_an_os_error(tmp_path, chunk_size):
    d = str(tmp_path)
    source, target = os.path.join(d, "in.zst"), os.path.join(d, "disk.img")
    write_file(source, zstd_frame(d, b"content"))
    write_file(target, b"old image")
    with pytest.raises(OSError) as raised:
        _ffi.decompress_zstd_sparse(source, target, chunk_size)
    assert raised.value.args == (
        "cannot allocate an output buffer of chunk_size %d bytes: Cannot allocate memory (os error 12)" % chunk_size,)
    assert read_file(target) == b"old image"
    assert leftovers(d) == []


def test_chunk_size_conversion():
    with pytest.raises(OverflowError):
        _ffi.decompress_zstd_sparse("a", "b", -1)
    with pytest.raises(TypeError, match="^argument 'target': 'int' object is not an instance of 'str'$"):
        _ffi.decompress_zstd_sparse("a", 5)


def test_a_temp_file_locked_by_another_call_is_left_alone(tmp_path):
    d = str(tmp_path)
    source, target = os.path.join(d, "in.zst"), os.path.join(d, "disk.img")
    write_file(source, zstd_frame(d, b"new image"))
    write_file(target, b"old image")
    write_file(target + ".tmp", b"being written by another call")
    os.chmod(target + ".tmp", 0o600)  # as a running call's temp is
    with open(target + ".tmp", "rb+") as held:
        fcntl.flock(held.fileno(), fcntl.LOCK_EX)
        for src in (source, os.path.join(d, "missing.zst")):
            with pytest.raises(OSError) as raised:
                _ffi.decompress_zstd_sparse(src, target)
            if src == source:
                assert raised.value.args == ("another decompression into %s is running: its temporary file %s.tmp is locked"
                                             % (target, target),)
        assert read_file(target + ".tmp") == b"being written by another call"
        assert read_file(target) == b"old image"
    assert _ffi.decompress_zstd_sparse(source, target) == "sparse"
    assert read_file(target) == b"new image"
    assert leftovers(d) == []


def test_concurrent_decompressions_into_one_target_never_mix(tmp_path):
    d = str(tmp_path)
    content = os.urandom(6 * MIB) + bytes(2 * MIB) + os.urandom(MIB)
    source, target = os.path.join(d, "in.zst"), os.path.join(d, "disk.img")
    write_file(source, zstd_frame(d, content))
    outcomes = []

    def run():
        try:
            outcomes.append(_ffi.decompress_zstd_sparse(source, target, 65536))
        except OSError as e:
            outcomes.append(e.args[0])

    for _ in range(5):
        threads = [threading.Thread(target=run) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert read_file(target) == content
        assert leftovers(d) == []
    busy = "another decompression into %s is running: its temporary file %s.tmp is locked" % (target, target)
    assert set(outcomes) <= {"sparse", busy}
    assert "sparse" in outcomes


def test_other_threads_run_while_a_call_waits_for_its_input(tmp_path):
    d = str(tmp_path)
    data = zstd_frame(d, b"slow input")
    fifo, target = os.path.join(d, "in.fifo"), os.path.join(d, "disk.img")
    os.mkfifo(fifo)
    write_file(os.path.join(d, "in.zst"), data)
    # The writer holds the pipe open and sends the frame only after a pause.
    writer = subprocess.Popen(["sh", "-c", 'exec 3>"$1"; sleep 0.4; cat "$2" >&3', "sh", fifo,
                               os.path.join(d, "in.zst")])
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.monotonic()
        assert _ffi.decompress_zstd_sparse(fifo, target) == "sparse"
        end = time.monotonic()
    finally:
        done.set()
        ticker.join()
        writer.wait()
    assert read_file(target) == b"slow input"
    assert end - start > 0.2
    assert len([t for t in ticks if start + 0.05 < t < end - 0.05]) > 5


@pytest.fixture
def timer_signals():
    """SIGALRM every `interval` seconds, to a handler that returns."""
    before = signal.signal(signal.SIGALRM, lambda *_: None)

    def start(interval):
        signal.setitimer(signal.ITIMER_REAL, interval, interval)

    yield start
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, before)


def test_a_handled_signal_ends_a_read_from_a_pipe_not_from_a_file(tmp_path, timer_signals):
    d = str(tmp_path)
    image = os.urandom(3 * MIB) + bytes(2 * MIB) + os.urandom(MIB)
    packed = zstd_frame(d, image)
    fifo, source, target = os.path.join(d, "in.fifo"), os.path.join(d, "in.zst"), os.path.join(d, "disk.img")
    write_file(source, packed)
    os.mkfifo(fifo)
    # Half the frame, then a pause long enough for the signal to come.
    writer = subprocess.Popen(["sh", "-c", 'exec 3>"$1"; head -c %d "$2" >&3; sleep 2' % (len(packed) // 2),
                               "sh", fifo, source])
    timer_signals(0.3)
    try:
        with pytest.raises(OSError) as raised:
            _ffi.decompress_zstd_sparse(fifo, target)
    finally:
        writer.kill()
        writer.wait()
    assert raised.value.args == ("Interrupted system call (os error 4)",)
    assert leftovers(d) == []
    timer_signals(0.001)
    assert _ffi.decompress_zstd_sparse(source, target) == "sparse"
    assert read_file(target) == image


def test_decompression_onto_xfs_allocates_what_it_writes(xfs_mount, tmp_path):
    d = str(tmp_path)
    image = os.path.join(d, "runs.img")
    sparse_runs(image)
    source = os.path.join(d, "runs.zst")
    subprocess.run(["zstd", "-q", "-f", image, "-o", source], check=True)
    here, there = os.path.join(d, "here.img"), os.path.join(xfs_mount, "there.img")
    try:
        assert _ffi.decompress_zstd_sparse(source, here) == "sparse"
        assert _ffi.decompress_zstd_sparse(source, there) == "sparse"
        os.sync()
        assert subprocess.run(["cmp", "-s", image, there]).returncode == 0
        # The same pieces are written on both; XFS may add a block of its own metadata, not MiBs.
        assert os.stat(there).st_blocks <= os.stat(here).st_blocks + MIB // 512
    finally:
        if os.path.exists(there):
            os.unlink(there)


def extents_not_yet_written(path):
    return [line for line in extents(path) if "unwritten" in line or "delalloc" in line]


@pytest.mark.parametrize("ending", ["zeros", "data"])
def test_decompression_onto_xfs_leaves_the_write_back_to_the_system(xfs_mount, tmp_path, ending):
    # A size set with ftruncate makes XFS write back and wait for the whole
    # file first; right after the call its data must still be in the page cache.
    # A sync by anyone else on the machine flushes it too, so a few calls are
    # made: a call that forces the write-back leaves nothing unwritten in any.
    content = os.urandom(4 * MIB) + bytes(4 * MIB) + (os.urandom(MIB) if ending == "data" else b"")
    source, target = str(tmp_path / "in.zst"), os.path.join(xfs_mount, "unflushed.img")
    write_file(source, zstd_frame(str(tmp_path), content))
    try:
        unwritten = []
        for _ in range(3):
            os.sync()
            assert _ffi.decompress_zstd_sparse(source, target) == "sparse"
            unwritten = extents_not_yet_written(target)
            assert read_file(target) == content
            if unwritten:
                break
        assert unwritten != []
    finally:
        if os.path.exists(target):
            os.unlink(target)


CONTROLLING_TERMINAL = """
os.setsid()
master, slave = os.openpty()
os.write(master, b"not a zstd frame\\n")
try:
    _ffi.decompress_zstd_sparse(os.ttyname(slave), sys.argv[1])
except OSError as e:
    print(e.args[0])
try:
    os.close(os.open("/dev/tty", os.O_RDONLY))
    print("the terminal became ours")
except OSError as e:
    print(e.strerror)
"""


def test_a_terminal_as_the_source_never_becomes_the_callers_own(tmp_path):
    # A session leader without a terminal would get the first one it opens
    # as its controlling terminal, and with it the terminal's signals.
    target = str(tmp_path / "disk.img")
    assert run_child(CONTROLLING_TERMINAL, args=(target,)) == ["Unknown frame descriptor",
                                                               "No such device or address"]
    assert os.listdir(str(tmp_path)) == []
