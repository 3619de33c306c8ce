"""A loop-mounted XFS for the disk tests, and the kind of image that shows
how much a file system allocates for a sparse file."""
import os
import shutil
import subprocess
import tempfile

import pytest

MIB = 1 << 20


@pytest.fixture(scope="module")
def xfs_mount():
    if os.geteuid() != 0:
        pytest.skip("mounting an XFS image needs root")
    if shutil.which("mkfs.xfs") is None:
        pytest.skip("mkfs.xfs (xfsprogs) is not installed")
    work = tempfile.mkdtemp(prefix="disk_xfs.")
    image, mount_point = os.path.join(work, "xfs.img"), os.path.join(work, "mnt")
    os.mkdir(mount_point)
    mounted = False
    try:
        with open(image, "wb") as f:
            f.truncate(300 * MIB)
        made = subprocess.run(["mkfs.xfs", "-q", "-f", "-m", "reflink=1", image], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip("mkfs.xfs -m reflink=1 failed: " + made.stderr.strip())
        mount = subprocess.run(["mount", "-o", "loop", image, mount_point], capture_output=True, text=True)
        if mount.returncode != 0:
            pytest.skip("loop mount of an XFS image refused: " + mount.stderr.strip())
        mounted = True
        yield mount_point
    finally:
        if mounted:
            if subprocess.run(["umount", mount_point]).returncode != 0:
                subprocess.run(["umount", "-l", mount_point])
        shutil.rmtree(work, ignore_errors=True)


def sparse_runs(path, size_mib=256, runs=8, run_mib=4):
    """A sparse image of `runs` runs of random data, `run_mib` each, spread evenly over `size_mib`."""
    with open(path, "wb") as f:
        f.truncate(size_mib * MIB)
        for i in range(runs):
            f.seek(i * (size_mib // runs) * MIB)
            f.write(os.urandom(run_mib * MIB))


def extents(path):
    """The extent lines of `filefrag -v`, each ending in its flags (shared, unwritten, delalloc, last)."""
    lines = subprocess.run(["filefrag", "-v", path], capture_output=True, text=True, check=True).stdout
    return [line for line in lines.splitlines() if line.strip()[:1].isdigit() and ":" in line]
