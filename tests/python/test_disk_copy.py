import fcntl
import os
import stat
import subprocess
import sys
import threading
import time

import pytest

import _ffi
from disk_xfs import extents, sparse_runs, xfs_mount  # noqa: F401 (a fixture)

MIB = 1 << 20
FICLONE = 0x40049409


@pytest.fixture
def umask_027():
    old = os.umask(0o027)
    yield
    os.umask(old)


def write_file(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(directory):
    return [name for name in os.listdir(directory) if ".tmp" in name]


def reflinks_in(directory):
    """Whether this file system clones files (then copies in it are no sparse copies)."""
    a, b = os.path.join(directory, "probe-a"), os.path.join(directory, "probe-b")
    write_file(a, b"x")
    try:
        with open(a, "rb") as src, open(b, "wb") as dst:
            fcntl.ioctl(dst.fileno(), FICLONE, src.fileno())
        return True
    except OSError:
        return False
    finally:
        for name in (a, b):
            if os.path.exists(name):
                os.unlink(name)


@pytest.fixture
def local(tmp_path):
    if reflinks_in(str(tmp_path)):
        pytest.skip("the temporary directory's file system clones files; these tests need one that does not")
    return tmp_path


def one_byte_per_mib(count):
    return b"".join(b"\x01" + bytes(MIB - 1) for _ in range(count))


# (name, content, blocks in 512-byte units at most / at least)
SPARSE_SOURCES = [
    ("three zero MiB", bytes(3 * MIB), 0, 0),
    ("last MiB zero", os.urandom(MIB) + bytes(MIB), MIB // 512, MIB // 512),
    ("one MiB and one byte", bytes(MIB) + b"\x05", 8, 1),
    ("a byte in every MiB", one_byte_per_mib(3), 3 * MIB // 512, 3 * MIB // 512),
    # Data found late in a MiB: the zeros read before it are written too.
    ("a byte at the end of each MiB", (bytes(MIB - 1) + b"\x07") * 2, 2 * MIB // 512, 2 * MIB // 512),
    ("a byte mid-MiB, then a zero MiB", bytes(MIB // 2) + b"\x07" + bytes(3 * MIB // 2 - 1), MIB // 512, MIB // 512),
    ("empty", b"", 0, 0),
]


@pytest.mark.parametrize("name,content,most,least", SPARSE_SOURCES, ids=[c[0] for c in SPARSE_SOURCES])
def test_sparse_copy_skips_zero_mib_and_keeps_size_and_mode(local, umask_027, name, content, most, least):
    source, target = str(local / "source.img"), str(local / "target.img")
    write_file(source, content, mode=0o6751)
    assert _ffi.clone_or_sparse_copy(source, target) == "sparse"
    assert read_file(target) == content
    st = os.stat(target)
    assert st.st_size == len(content)
    assert least <= st.st_blocks <= most
    assert stat.S_IMODE(st.st_mode) == 0o6751
    assert leftovers(str(local)) == []


# Sources with holes: (size, [(offset, data)]). Holes read as zeros, so the
# copy must hold the same bytes and at most the blocks of its data MiBs.
HOLEY_SOURCES = [
    ("all hole", 5 * MIB + 3, []),
    ("data inside a hole", 4 * MIB, [(2 * MIB + MIB // 2, b"middle")]),
    ("data at both ends", 6 * MIB + 7, [(0, b"start"), (6 * MIB, b"end")]),
    ("data across a MiB edge", 3 * MIB, [(MIB - 3, b"across")]),
]


@pytest.mark.parametrize("name,size,pieces", HOLEY_SOURCES, ids=[c[0] for c in HOLEY_SOURCES])
def test_holes_of_a_sparse_source_stay_holes(local, name, size, pieces):
    source, target = str(local / "holey.img"), str(local / "copy.img")
    with open(source, "wb") as f:
        f.truncate(size)
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)
    assert _ffi.clone_or_sparse_copy(source, target) == "sparse"
    assert read_file(target) == read_file(source)
    st = os.stat(target)
    assert st.st_size == size
    data_mib = {(o + i) // MIB for o, d in pieces for i in range(len(d))}
    assert st.st_blocks <= len(data_mib) * MIB // 512


def test_symlinked_source_is_copied_as_its_file_into_new_directories(local):
    source = str(local / "real.img")
    write_file(source, b"image bytes", mode=0o640)
    os.symlink(source, str(local / "link.img"))
    target = str(local / "new" / "dirs" / "copy.img")
    assert _ffi.clone_or_sparse_copy(str(local / "link.img"), target) == "sparse"
    assert read_file(target) == b"image bytes"
    assert not os.path.islink(target)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640


def test_existing_target_and_the_source_itself_are_replaced(local):
    source, target = str(local / "source.img"), str(local / "target.img")
    write_file(source, b"new")
    write_file(target, b"old and longer")
    assert _ffi.clone_or_sparse_copy(source, target) == "sparse"
    assert read_file(target) == b"new"
    assert _ffi.clone_or_sparse_copy(source, source) == "sparse"
    assert read_file(source) == b"new"
    assert sorted(os.listdir(str(local))) == ["source.img", "target.img"]


# Files whose read ends elsewhere than their size says, as if they had grown
# or shrunk between the size read at the start and the end of the copy.
SIZE_CHANGES = [
    ("grew", "/proc/self/status", lambda size, content: "sparse"),
    ("shrank", "/sys/kernel/uevent_seqnum",
     lambda size, content: ("source shrank during the copy from %d to %d bytes" % (size, len(content)),)),
]


@pytest.mark.parametrize("source,outcome", [c[1:] for c in SIZE_CHANGES], ids=[c[0] for c in SIZE_CHANGES])
def test_the_copy_holds_the_size_read_at_the_start(local, source, outcome):
    if not os.path.isfile(source):
        pytest.skip(source + " is missing here")
    size, content = os.stat(source).st_size, read_file(source)
    target = str(local / "target.img")
    write_file(target, b"old image")
    try:
        result = _ffi.clone_or_sparse_copy(source, target)
    except OSError as e:
        result = e.args
    assert result == outcome(size, content)
    assert read_file(target) == (b"" if result == "sparse" else b"old image")
    assert leftovers(str(local)) == []


def test_failures_name_their_cause_and_leave_nothing_behind(local):
    d = str(local)
    source = os.path.join(d, "source.img")
    write_file(source, b"data")
    os.mkdir(os.path.join(d, "a_directory"))
    write_file(os.path.join(d, "target.img"), b"old")
    cases = [
        (os.path.join(d, "missing.img"), os.path.join(d, "target.img"),
         "No such file or directory (os error 2)"),
        (os.path.join(d, "a_directory"), os.path.join(d, "target.img"),
         "source is not a regular file: " + os.path.join(d, "a_directory")),
        ("/dev/null", os.path.join(d, "target.img"), "source is not a regular file: /dev/null"),
        (source, os.path.join(d, "a_directory"), "Is a directory (os error 21)"),
        (source + "\0x", os.path.join(d, "target.img"), "file name contained an unexpected NUL byte"),
        (source, os.path.join(d, "tar\0get.img"), "file name contained an unexpected NUL byte"),
        (source, os.path.join(d, "x" * 250), "File name too long (os error 36)"),
        (source, os.path.join(d, "b", ".."), "target path has no filename: " + os.path.join(d, "b", "..")),
    ]
    for src, dst, text in cases:
        with pytest.raises(OSError) as raised:
            _ffi.clone_or_sparse_copy(src, dst)
        assert raised.value.args == (text,), (src, dst)
    assert read_file(os.path.join(d, "target.img")) == b"old"
    assert os.listdir(os.path.join(d, "a_directory")) == []
    # "b/.." made its parent b before the name was refused; nothing else was left.
    assert sorted(os.listdir(d)) == ["a_directory", "b", "source.img", "target.img"]


def test_concurrent_copies_onto_one_target_all_succeed(local):
    target = str(local / "target.img")
    sources = []
    for i in range(4):
        sources.append(str(local / ("source%d.img" % i)))
        write_file(sources[-1], bytes([i + 1]) * (2 * MIB))
    results = []

    def copy(src):
        results.append(_ffi.clone_or_sparse_copy(src, target))

    threads = [threading.Thread(target=copy, args=(s,)) for s in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == ["sparse"] * 4
    assert read_file(target) in [read_file(s) for s in sources]
    assert leftovers(str(local)) == []


def extents_all_shared(path):
    found = extents(path)
    return bool(found) and all("shared" in line for line in found)


def test_reflink_on_xfs_shares_extents(xfs_mount, umask_027):
    source, target = os.path.join(xfs_mount, "source.img"), os.path.join(xfs_mount, "sub", "clone.img")
    content = os.urandom(2 * MIB) + bytes(MIB)
    write_file(source, content, mode=0o644)
    assert _ffi.clone_or_sparse_copy(source, target) == "reflink"
    assert read_file(target) == content
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644
    assert extents_all_shared(target)
    assert leftovers(os.path.join(xfs_mount, "sub")) == []


def test_copies_across_file_systems_are_sparse(xfs_mount, local):
    content = os.urandom(MIB) + bytes(2 * MIB)
    here, there = str(local / "here.img"), os.path.join(xfs_mount, "there.img")
    write_file(here, content)
    assert _ffi.clone_or_sparse_copy(here, there) == "sparse"
    assert read_file(there) == content
    assert os.stat(there).st_blocks <= 2 * MIB // 512
    back = str(local / "back.img")
    assert _ffi.clone_or_sparse_copy(there, back) == "sparse"
    assert read_file(back) == content
    assert not extents_all_shared(there)


def test_a_source_that_cannot_seek_for_holes_is_read_whole(local):
    source = "/proc/cmdline"
    if os.stat(source).st_size == 0:
        pytest.skip(source + " claims no size here, so the copy reads nothing of it")
    ours, theirs = str(local / "ours"), str(local / "theirs")
    assert _ffi.clone_or_sparse_copy(source, ours) == "sparse"
    subprocess.run(["cp", "--sparse=always", source, theirs], check=True)
    assert read_file(ours) == read_file(theirs) != b""


def test_a_sparse_copy_onto_xfs_allocates_no_more_than_cp(xfs_mount, local):
    source = str(local / "runs.img")
    sparse_runs(source)
    ours, theirs = os.path.join(xfs_mount, "ours.img"), os.path.join(xfs_mount, "cp.img")
    try:
        assert _ffi.clone_or_sparse_copy(source, ours) == "sparse"
        subprocess.run(["cp", "--sparse=always", source, theirs], check=True)
        os.sync()
        assert subprocess.run(["cmp", "-s", source, ours]).returncode == 0
        assert os.stat(ours).st_blocks <= os.stat(theirs).st_blocks
    finally:
        for name in (ours, theirs):
            if os.path.exists(name):
                os.unlink(name)


def test_refusing_a_fifo_leaves_its_waiting_writer_waiting(local):
    # Opening the FIFO to judge it, even without waiting, would let a writer
    # blocked in its own open go on and then die of SIGPIPE once the copy
    # closed it again, its message lost.
    fifo = str(local / "in.fifo")
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'echo "for the real reader" > "$1"', "sh", fifo])
    try:
        time.sleep(0.2)
        with pytest.raises(OSError) as raised:
            _ffi.clone_or_sparse_copy(fifo, str(local / "target.img"))
        assert raised.value.args == ("source is not a regular file: " + fifo,)
        time.sleep(0.2)
        assert writer.poll() is None
        with open(fifo, "rb") as reader:
            assert reader.read() == b"for the real reader\n"
        assert writer.wait(10) == 0
    finally:
        writer.kill()
        writer.wait()
    assert sorted(os.listdir(str(local))) == ["in.fifo"]


WITHOUT_PROC = """
import os, sys
sys.path.insert(0, sys.argv[1])
import _ffi
assert not os.path.exists("/proc/self"), "/proc is still there"
for name in ("source.img", "in.fifo", "missing.img"):
    try:
        print(_ffi.clone_or_sparse_copy(os.path.join(sys.argv[2], name), os.path.join(sys.argv[2], "target.img")))
    except OSError as e:
        print(e.args[0])
"""


def test_without_proc_the_source_is_opened_by_its_name(local):
    # Where /proc is missing the file found cannot be opened through it.
    if os.geteuid() != 0:
        pytest.skip("hiding /proc in a mount namespace needs root")
    d = str(local)
    write_file(os.path.join(d, "source.img"), b"image bytes", mode=0o640)
    os.mkfifo(os.path.join(d, "in.fifo"))
    script = 'mount -t tmpfs none /proc && exec "$0" -c "$1" "$2" "$3"'
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, sys.executable,
                           WITHOUT_PROC, os.path.dirname(_ffi.__file__), d], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0 and "unshare" in done.stderr:
        pytest.skip("no mount namespace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["sparse", "source is not a regular file: " + os.path.join(d, "in.fifo"),
                                        "No such file or directory (os error 2)"]
    assert read_file(os.path.join(d, "target.img")) == b"image bytes"
    assert stat.S_IMODE(os.stat(os.path.join(d, "target.img")).st_mode) == 0o640
