"""The JSON text tcfix prints for each record, rendered from the field values
that the image builder wrote (byte for byte, key order and value forms
included). TZ=UTC is set for the tests, so local time is UTC here."""

import time
import uuid


def uuid_text(raw):
    return str(uuid.UUID(bytes=bytes(raw)))


def time_text(ns):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ns // 10**9))


def json_text(raw, limit):
    """A stored text up to its NUL (at most limit bytes), escaped for JSON."""
    if isinstance(raw, str):
        raw = raw.encode()
    raw = bytes(raw)[:limit].split(b"\0", 1)[0]
    out = []
    for c in raw:
        ch = chr(c)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif c < 0x20:
            out.append({8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r"}.get(c, "\\u%04x" % c))
        else:
            out.append(ch)  # bytes above 0x7f pass as stored (outputs are read as latin-1)
    return "".join(out)


def super_obj(version, f):
    s = ('{"checksum":"0x%x","magic":"0x%x","brick_table_size":%d,"inode_table_size":%d,"extent_table_size":%d,'
         '"data_offset":%d,"ctime":"0x%x(%s)","uuid":"%s","ssd_uuid":"%s","version":"0x%x","super block size":%d,'
         '"brick_cnt":%d,"inode_cnt":%d,"block_size":%d,"block_cnt":%d,"extent_size":%d,"sb_reserved":%d') % (
        f["sb_checksum"], f["sb_magic"], f["sb_brick_table_size"], f["sb_inode_table_size"],
        f["sb_extent_table_size"], f["sb_data_offset"], f["sb_ctime"], time_text(f["sb_ctime"]),
        uuid_text(f["sb_uuid"]), json_text(f["sb_ssd_uuid"], 48), f["sb_version"], f["sb_size"],
        f["sb_brick_cnt"], f["sb_inode_cnt"], f["sb_block_size"], f["sb_block_cnt"], f["sb_extent_size"],
        f["sb_reserved"])
    if version == 2:
        s += (',"min_alloc_size":%d,"total_map_size":%d,"map_cnt":%d,"size_mapped_meta":%d,"hot_size":%d,'
              '"total_extent_size":%d') % (f["sb_min_alloc_size"], f["sb_total_map_size"], f["sb_map_cnt"],
                                           f["sb_size_mapped_meta"], f["sb_hot_size"], f["sb_total_extent_size"])
    return s + "}"


def brick_obj(f, offset):
    return ('{"bi_checksum":"0x%x","bi_magic":"0x%x","bi_use":%d,"bi_no":%d,"bi_uuid":"%s","bi_brickid":"%s",'
            '"bi_unlink":%d,"bi_reserved":%d,"meta_offset":%d}') % (
        f["bi_checksum"], f["bi_magic"], f["bi_use"], f["bi_no"], uuid_text(f["bi_uuid"]),
        json_text(f["bi_brickid"], 127), f["bi_unlink"], f["bi_reserved"], offset)


def inode_obj(version, f, offset):
    k14, k15 = ("reserved1", "reserved2") if version == 1 else ("new_data", "blocks")
    v14, v15 = (f["i_reserved1"], f["i_reserved2"]) if version == 1 else (f["new_data"], f["i_blocks"])
    return ('{"checksum":"0x%x","magic":"0x%x","atime":"%s","ctime":"%s","mtime":"%s","dtime":"%s","uuid":"%s",'
            '"size":%d,"priority":%d,"no":%d,"brick_no":%d,"unlink":%d,"use":%d,"%s":%d,"%s":%d,"meta_offset":%d}') % (
        f["i_checksum"], f["i_magic"], time_text(f["i_atime"]), time_text(f["i_ctime"]), time_text(f["i_mtime"]),
        time_text(f["i_dtime"]), uuid_text(f["i_uuid"]), f["i_size"], f["i_priority"], f["i_no"], f["i_brick_no"],
        f["i_unlink"], f["i_use"], k14, v14, k15, v15, offset)


def extent_obj(version, f, offset, sb):
    s = ('{"te_checksum":"0x%x","te_block":%d,"te_size":%d,"te_inode_no":%d,"te_sampling_low":"%08x",'
         '"te_sampling_mid":%d,"te_sampling_high":%d,"te_use":%d,"te_clean":%d,"te_ntime":%d,"te_hot":%d,'
         '"te_no":%d,"meta_offset":%s%d') % (
        f["te_checksum"], f["te_block"], f["te_size"], f["te_inode_no"], f["te_sampling_low"],
        f["te_sampling_mid"], f["te_sampling_high"], f["te_use"], f["te_clean"], f["te_ntime"], f["te_hot"],
        f["te_reserved1"], "" if version == 1 else " ", offset)
    if version == 1:
        return s + ',"te_bitmap":"%s"}' % "".join("0x%016x " % w for w in f["te_bitmap"])
    items = []
    for i, (off, clean, orig_len, begin, cnt) in enumerate(f["te_mapped_meta"]):
        if orig_len == 0:
            continue
        phy = (f["te_reserved1"] * sb["sb_block_size"] + sb["sb_data_offset"] + begin * 4096) % 2**64
        items.append('{"offset":%d,"clean":%d,"orig_len":%d,"begin":%d,"cnt":%d,"mapno":%d,"data_phy_offset":%d}'
                     % (off, clean, orig_len, begin, cnt, i, phy))
    return s + ',"te_mapped_meta":[%s]}' % ",".join(items)


def record_obj(img, table, n, offset=None):
    """The object of record n of a table ("brick", "inode", "extent") of a TierImage."""
    if table == "brick":
        return brick_obj(img.bricks[n], img.brick_offset(n) if offset is None else offset)
    if table == "inode":
        return inode_obj(img.version, img.inodes[n], img.inode_offset(n) if offset is None else offset)
    return extent_obj(img.version, img.extents[n], img.extent_offset(n) if offset is None else offset, img.super)


def error_obj(delim, err, key, n, offset):
    return '%s{"error":%d, "%s":%d, "meta_offset":%d}' % (delim, err, key, n, offset)
