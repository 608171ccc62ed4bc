"""What an image holds, to show exactly what a run changed: its size and a digest of every
non-zero 4096-byte block by its offset. Two images have equal states exactly when they hold the
same bytes. Only the file's data extents are read, so that an image behind the pblk offset
(hundreds of MiB of hole) costs no more than a plain one."""

import hashlib
import os

BLOCK = 4096
ZERO = bytes(BLOCK)
CHUNK = 1 << 24  # bytes read at once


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
            for at in range(start, end, CHUNK):
                want = min(CHUNK, end - at)
                data = os.pread(fd, want, at)
                if len(data) != want:
                    raise OSError(f"{path}: {len(data)} of {want} bytes read at {at}")
                _digest_blocks(blocks, data, at, blank)
            pos = end
    return size, blocks


def _digest_blocks(blocks, data, start, blank):
    """Adds the digests of the non-zero blocks of `data`, read from file offset `start`."""
    if blank:
        data = bytearray(data)
        for offset, length in blank:
            lo, hi = max(offset, start), min(offset + length, start + len(data))
            if lo < hi:
                data[lo - start:hi - start] = bytes(hi - lo)
    view = memoryview(data)
    for at in range(0, len(data), BLOCK):
        block = view[at:at + BLOCK]
        if not data.startswith(ZERO[:len(block)], at):
            blocks[start + at] = hashlib.sha256(block).hexdigest()


def volume_state(vol, blank=()):
    """image_state of a Volume's image, with the (offset, length) volume ranges of `blank` taken
    as zeros."""
    return image_state(vol.path, [(vol.device_offset(offset), length) for offset, length in blank])


def changed_blocks(before, after):
    """File offsets of the 4096-byte blocks whose contents differ between two states of one image."""
    return sorted(o for o in before[1].keys() | after[1].keys() if before[1].get(o) != after[1].get(o))
