"""Helpers for the inode table tables: runs, a volume with a damaged table, byte checks."""

import hashlib
import struct

from zdmimage import BLOCK, INODE_MAGIC, META_LENGTH, Inode, build_volume, xxh64

ITABLE = 1 << 20  # where the default superblock puts the table


def itable(zdmfix, image, action, options="", engine="libaio", **kw):
    opts = "nolock" + ("," + options if options else "")
    return zdmfix("-i", engine, "-p", image, "-t", "itable", "-a", action, "-o", opts, **kw)


def rep_a(ino, size=4096):
    return ITABLE + 2 * ino * size


def rep_b(ino, size=4096):
    return rep_a(ino, size) + size


def block_is_valid(block):
    """The replica check, written from the format: magic, length 464, XXH64 of bytes 8..4095."""
    checksum, magic, _version, _generation, length = struct.unpack_from("<Q8sQQQ", block)
    return magic == INODE_MAGIC and length == META_LENGTH and checksum == xxh64(block[8:BLOCK])


def damaged_volume(path, damage, pblk=False, sb=None, **inode_fields):
    """A clean volume whose inodes listed in `damage` ({ino: (variant A, variant B)}) are damaged;
    each damaged inode carries its own gfid so that the replicas can be told apart."""
    vol = build_volume(path, pblk=pblk, sb=sb)
    for ino, (a, b) in damage.items():
        vol.put_inode(Inode(i_no=ino, i_state=2, i_uuid=gfid_bytes(ino), **inode_fields), a=a, b=b)
    return vol


def gfid_bytes(ino):
    return hashlib.md5(f"gfid-{ino}".encode()).digest()
