"""Disk helpers against their command-line peers, side by side in one run.

usage: pypy3 bench/disk_bench.py [--build DIR] [--size-mib N] [--runs N] [--workdir DIR]

Makes an image of random and all-zero MiBs, then times, best of --runs:
  clone_or_sparse_copy (sparse path, local file system)  vs  cp --sparse=always
  clone_or_sparse_copy (reflink path, loop-mounted XFS)  vs  cp --reflink=always
  clone_or_sparse_copy (sparse path, local onto XFS)     vs  cp --sparse=always
  decompress_zstd_sparse (onto XFS)                       vs  zstd -d --sparse
  decompress_zstd_sparse                                  vs  zstd -d --sparse
Each side runs in a child process of its own under GNU time (/usr/bin/time,
Debian package "time"), which gives its peak RSS; ours is also shown above the interpreter's own
baseline (a child that only imports the module). Our time is taken inside the
child around the call; the peer's is taken by a shell around it, less that
shell's own cost (measured around `true`), so it still counts the peer's exec. Outputs are checked to be byte-identical and their allocated
blocks are compared after a sync; those on XFS after the file system was
mounted again, when what it allocated has settled (XFS gives extending
writes speculative blocks past the end of the file). The XFS part needs root
and loop mounts; it is skipped with the reason otherwise.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"  # Debian package "time"

CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import _ffi
fn = getattr(_ffi, sys.argv[2]) if len(sys.argv) > 2 else None
start = time.monotonic()
result = fn(*sys.argv[3:]) if fn else None
print(time.monotonic() - start)
"""


def run_child(argv, elapsed_from_stdout):
    """Runs argv under GNU time for its peak RSS: wait4's ru_maxrss of a child
    forked from this interpreter would also count the interpreter's own pages,
    which exec folds into the child's figure."""
    with tempfile.NamedTemporaryFile("r") as peak_file:
        start = time.monotonic()
        done = subprocess.run([GNU_TIME, "-f", "%M", "-o", peak_file.name] + argv, stdout=subprocess.PIPE)
        wall = time.monotonic() - start
        if done.returncode != 0:
            raise SystemExit("failed: %s" % " ".join(argv))
        peak_kib = int(peak_file.read().split()[-1])
    elapsed = float(done.stdout.decode().strip().splitlines()[-1]) if elapsed_from_stdout else wall
    return elapsed, peak_kib / 1024.0


# The peer's time is read inside a small shell around it, so that starting a
# process from this interpreter does not count; what the shell itself adds
# (measured around `true`) is taken off.
PEER_CLOCK = 'a=$(date +%s%N); "$@"; s=$?; b=$(date +%s%N); echo "$(( b - a ))e-9"; exit $s'
PEER_OVERHEAD = [0.0]


def calibrate_peer_clock():
    PEER_OVERHEAD[0] = min(run_child(["sh", "-c", PEER_CLOCK, "sh", "true"], True)[0] for _ in range(20))


def ours(build, function, *args):
    return run_child([sys.executable, "-c", CHILD, build, function] + list(args), True)


def peer(*argv):
    elapsed, peak = run_child(["sh", "-c", PEER_CLOCK, "sh"] + list(argv), True)
    return max(elapsed - PEER_OVERHEAD[0], 1e-6), peak


def side_by_side(runs, sides):
    """Best time and largest peak of each (target, measure) side. The sides
    take turns, and dirty pages are written back before every run, so that
    neither pays for the other's writeback."""
    results = [([], []) for _ in sides]
    for _ in range(runs):
        for (target, measure), (times, peaks) in zip(sides, results):
            if os.path.exists(target):
                os.unlink(target)
            os.sync()
            elapsed, peak = measure()
            times.append(elapsed)
            peaks.append(peak)
    return [(min(times), max(peaks)) for times, peaks in results]


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def make_image(path, size_mib, dense):
    """Random MiBs and zero MiBs, about half each, in runs of 1 to 8 MiB."""
    rng = random.Random(20261212)
    with open(path, "wb") as f:
        written = 0
        while written < size_mib:
            run = min(rng.randint(1, 8), size_mib - written)
            if rng.random() < 0.5:
                for _ in range(run):
                    f.write(os.urandom(MIB))
            elif dense:
                for _ in range(run):
                    f.write(bytes(MIB))
            else:
                f.seek(run * MIB, os.SEEK_CUR)
            written += run
        f.truncate(size_mib * MIB)


class Report:
    def __init__(self, baseline):
        self.baseline = baseline
        self.rows = []

    def add(self, name, ours_result, peer_result, ours_out, peer_out):
        (t_ours, m_ours), (t_peer, m_peer) = ours_result, peer_result
        identical = same_bytes(ours_out, peer_out)
        os.sync()
        blocks = (os.stat(ours_out).st_blocks, os.stat(peer_out).st_blocks)
        self.rows.append((name, t_ours, t_peer, m_ours, m_peer, identical, blocks))

    def print(self):
        print("interpreter baseline peak RSS (import _ffi only): %.1f MiB; peer clock overhead taken off: %.2f ms"
              % (self.baseline, PEER_OVERHEAD[0] * 1000))
        head = "%-44s %9s %9s %7s %14s %9s %9s %s" % (
            "operation", "ours s", "peer s", "ratio", "ours MiB(+ovr)", "peer MiB", "identical", "blocks ours/peer")
        print(head)
        print("-" * len(head))
        for name, t_ours, t_peer, m_ours, m_peer, identical, (b_ours, b_peer) in self.rows:
            print("%-44s %9.4f %9.4f %6.2fx %6.1f(+%5.1f) %9.1f %9s %d/%d%s" % (
                name, t_ours, t_peer, t_ours / t_peer, m_ours, m_ours - self.baseline, m_peer,
                "yes" if identical else "NO", b_ours, b_peer, "" if b_ours == b_peer else "  (differ)"))
        print("ratio = ours / peer; below 1.00 means ours is faster")


def bench_local(args, work, report):
    for dense in (True, False):
        kind = "dense" if dense else "sparse"
        image = os.path.join(work, "image-%s.raw" % kind)
        make_image(image, args.size_mib, dense)
        a, b = os.path.join(work, "ours-%s.raw" % kind), os.path.join(work, "cp-%s.raw" % kind)
        o, p = side_by_side(args.runs, [(a, lambda: ours(args.build, "clone_or_sparse_copy", image, a)),
                                        (b, lambda: peer("cp", "--sparse=always", image, b))])
        report.add("sparse copy, %s source vs cp --sparse=always" % kind, o, p, a, b)
        for name in (a, b):
            os.unlink(name)
        if not dense:
            os.unlink(image)
    return os.path.join(work, "image-dense.raw")


def pack(image):
    packed = image + ".zst"
    subprocess.run(["zstd", "-q", "-f", "-T0", image, "-o", packed], check=True)
    return packed


def bench_decompress(args, work, image, packed, report):
    a, b = os.path.join(work, "ours.unzst"), os.path.join(work, "zstd.unzst")
    # Both the tool and the module write on a second thread; the tool
    # without it (--no-asyncio) is shown for comparison.
    c = os.path.join(work, "zstd-noasync.unzst")
    o, p, q = side_by_side(args.runs, [
        (a, lambda: ours(args.build, "decompress_zstd_sparse", packed, a)),
        (b, lambda: peer("zstd", "-q", "-d", "--sparse", "-f", packed, "-o", b)),
        (c, lambda: peer("zstd", "-q", "-d", "--sparse", "--no-asyncio", "-f", packed, "-o", c))])
    report.add("decompress_zstd_sparse vs zstd -d --sparse", o, p, a, b)
    report.add("  same vs zstd -d --sparse --no-asyncio", o, q, a, c)
    if not same_bytes(a, image):
        raise SystemExit("decompressed image differs from the original")


def mount(image, mnt):
    return subprocess.run(["mount", "-o", "loop", image, mnt]).returncode == 0


def umount(mnt):
    if subprocess.run(["umount", mnt]).returncode != 0:
        subprocess.run(["umount", "-l", mnt])


def bench_xfs(args, work, image, packed, report):
    if os.geteuid() != 0:
        print("XFS part skipped: needs root for the loop mount")
        return
    xfs, mnt = os.path.join(work, "xfs.img"), os.path.join(work, "mnt")
    os.mkdir(mnt)
    with open(xfs, "wb") as f:
        f.truncate((args.size_mib * 6 + 512) * MIB)
    made = subprocess.run(["mkfs.xfs", "-q", "-f", "-m", "reflink=1", xfs], capture_output=True, text=True)
    if made.returncode != 0 or not mount(xfs, mnt):
        print("XFS part skipped: mkfs.xfs or the loop mount was refused " + made.stderr.strip())
        return
    try:
        source = os.path.join(mnt, "image.raw")
        subprocess.run(["cp", "--sparse=always", image, source], check=True)
        a, b = os.path.join(mnt, "ours.raw"), os.path.join(mnt, "cp.raw")
        o, p = side_by_side(args.runs, [(a, lambda: ours(args.build, "clone_or_sparse_copy", source, a)),
                                        (b, lambda: peer("cp", "--reflink=always", source, b))])
        report.add("reflink on XFS vs cp --reflink=always", o, p, a, b)
        c, d = os.path.join(mnt, "ours-sparse.raw"), os.path.join(mnt, "cp-sparse.raw")
        copied = side_by_side(args.runs, [(c, lambda: ours(args.build, "clone_or_sparse_copy", image, c)),
                                          (d, lambda: peer("cp", "--sparse=always", image, d))])
        e, f = os.path.join(mnt, "ours.unzst"), os.path.join(mnt, "zstd.unzst")
        unpacked = side_by_side(args.runs, [
            (e, lambda: ours(args.build, "decompress_zstd_sparse", packed, e)),
            (f, lambda: peer("zstd", "-q", "-d", "--sparse", "-f", packed, "-o", f))])
        umount(mnt)
        if not mount(xfs, mnt):
            raise SystemExit("mounting the XFS image again failed")
        report.add("sparse copy onto XFS vs cp --sparse=always", *copied, c, d)
        report.add("decompress onto XFS vs zstd -d --sparse", *unpacked, e, f)
    finally:
        umount(mnt)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workdir", default=None, help="a folder on the local file system (default: the temp dir)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if not os.path.exists(GNU_TIME):
        raise SystemExit("needs GNU time at %s (apt-get install time) for peak memory" % GNU_TIME)
    work = tempfile.mkdtemp(prefix="disk_bench.", dir=args.workdir)
    try:
        calibrate_peer_clock()
        report = Report(run_child([sys.executable, "-c", CHILD, args.build], True)[1])
        print("image: %d MiB, random and zero MiBs; work folder %s; best of %d turns" % (
            args.size_mib, work, args.runs))
        image = bench_local(args, work, report)
        packed = pack(image)
        bench_xfs(args, work, image, packed, report)
        bench_decompress(args, work, image, packed, report)
        report.print()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
