"""Superblock files for the superblock repair's tables."""

import json
import uuid

from zdm_dbg_stub import local_time_text


def sb_json(sb, generation=1):
    """The superblock as the JSON file a person writes: every field a string."""
    values = {"checksum": "0x0", "version": "1", "generation": str(generation), "length": "464",
              "s_uuid": str(uuid.UUID(bytes=sb.s_uuid))}
    for name in ("s_state", "s_block_size", "s_blocks_count", "s_first_inode_block", "s_inode_blocks",
                 "s_first_bitmap_block", "s_bitmap_blocks", "s_first_data_block", "s_inode_max_count",
                 "s_inode_size", "s_inode_per_group", "s_inode_active_group", "s_inode_max_group",
                 "s_fsck_interval", "s_crash_count", "s_crash_limit"):
        values[name] = str(getattr(sb, name))
    for name in ("s_ts_modify", "s_ts_fsck", "s_ts_format"):
        values[name] = local_time_text(getattr(sb, name))
    return json.dumps(values)
