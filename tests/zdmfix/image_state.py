"""What an image holds, to show exactly what a run changed: its size and a digest of every
non-zero 4096-byte block by its offset. Two images have equal states exactly when they hold the
same bytes. Only the file's data extents are read, so that an image behind the pblk offset
(hundreds of MiB of hole) costs no more than a plain one."""

import hashlib
import os

BLOCK = 4096


def image_state(path, blank=()):
    """(size, {offset: digest of the block}) of the image's non-zero blocks, with the
    (offset, length) file ranges of `blank` taken as zeros."""
    blocks = {}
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
            # Whole blocks only, so that a block is digested the same however the extents cut it.
            start -= start % BLOCK
            end = min(size, -(-end // BLOCK) * BLOCK)
            f.seek(start)
            data = bytearray(f.read(end - start))
            for offset, length in blank:
                lo, hi = max(offset, start), min(offset + length, end)
                if lo < hi:
                    data[lo - start:hi - start] = bytes(hi - lo)
            for at in range(0, len(data), BLOCK):
                block = data[at:at + BLOCK]
                if block.count(0) != len(block):
                    blocks[start + at] = hashlib.sha256(block).hexdigest()
            pos = end
    return size, blocks


def volume_state(vol, blank=()):
    """image_state of a Volume's image, with the (offset, length) volume ranges of `blank` taken
    as zeros."""
    return image_state(vol.path, [(vol.device_offset(offset), length) for offset, length in blank])


def changed_blocks(before, after):
    """File offsets of the 4096-byte blocks whose contents differ between two states of one image."""
    return sorted(o for o in before[1].keys() | after[1].keys() if before[1].get(o) != after[1].get(o))
