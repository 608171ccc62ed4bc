"""What an image holds, to show exactly what a run changed: its size and a digest of every
non-zero 4096-byte block with its offset. Only the file's data extents are read, so that an
image behind the pblk offset (hundreds of MiB of hole) costs no more than a plain one."""

import hashlib
import os

BLOCK = 4096


def image_state(path, blank=()):
    """(size, digest) of the image, with the (offset, length) ranges of `blank` taken as zeros."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:  # no data past pos
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            start -= start % BLOCK
            f.seek(start)
            data = bytearray(f.read(end - start))
            for offset, length in blank:
                lo, hi = max(offset, start), min(offset + length, end)
                if lo < hi:
                    data[lo - start:hi - start] = bytes(hi - lo)
            for at in range(0, len(data), BLOCK):
                block = bytes(data[at:at + BLOCK])
                if block.count(0) != len(block):
                    digest.update((start + at).to_bytes(8, "little") + block)
            pos = end
    return size, digest.hexdigest()
