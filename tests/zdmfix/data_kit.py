"""Helpers for the tables that copy file data: a gfid, recognisable data blocks, digests."""

import hashlib
import uuid

from zdmimage import BLOCK

GFID = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
ALL = b"\xff" * 32  # an extent-map entry's bitmap with every piece in use


def digest(data):
    return hashlib.sha256(data).hexdigest()


def piece(block, l):
    """What the tables store in piece l of data block `block`: recognisable bytes."""
    return bytes([block & 0xff, l]) * (BLOCK // 2)


def data_block(block, pieces=range(256)):
    return b"".join(piece(block, l) for l in pieces)
