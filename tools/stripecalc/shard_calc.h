// Placement of a sharded file's bytes in its shards, for the two layouts:
//  - plain striped (new_): stripe units of stripe_size bytes dealt over groups of
//    stripe_width shards of shard_size bytes;
//  - leading shards (old_): preblk_cnt shards of preblk_size, one last leading shard of
//    lst_preblk_size, then regular shards of shard_size, no striping.
// The leading-shard layout is in force whenever all_preblk_size is not 0.
#pragma once

#include <cstdint>

struct shard_calc_if_t;  // calculator interface of the file system; not used here

struct shard_attr_t {
    uint64_t shard_size;
    uint64_t all_preblk_size;  // preblk_cnt * preblk_size + lst_preblk_size
    uint64_t preblk_size;
    uint64_t lst_preblk_size;
    uint32_t preblk_cnt;
    uint32_t stripe_size;
    uint32_t stripe_width;
    uint32_t flags;
    shard_calc_if_t *calc;
};

// Layout parameters as read from the command line.
struct shard_params_t {
    uint64_t shard_size;
    uint64_t preblk_size;
    uint64_t lst_preblk_size;
    uint32_t preblk_cnt;
    uint32_t stripe_size;
    uint32_t stripe_width;
};

// Fills attr from params. Returns false when all_preblk_size does not fit in 64 bits.
bool shard_fill_attr(const shard_params_t &params, shard_attr_t *attr);

// Whether shard_size lies in [1 MiB, 256 GiB] and stripe_size in [4 KiB, 128 KiB].
bool shard_params_in_range(uint64_t shard_size, uint32_t stripe_size);

// Number of stripe-unit pieces of [offset, offset + size); size must not be 0 and the
// range must end at or below 2^63. The caller refuses counts of 2^31 and more, so the
// full count is returned in 64 bits.
uint64_t shard_calc_subio_count(const shard_attr_t *attr, uint64_t offset, uint64_t size);

// Largest shard index any byte of [offset, offset + size) maps to (size > 0).
uint64_t shard_max_subio_idx(const shard_attr_t *attr, uint64_t offset, uint64_t size);

int32_t old_orig_off_to_shard_idx(const shard_attr_t *attr, int64_t off);
int64_t old_orig_off_to_shard_off(const shard_attr_t *attr, int64_t off);
int32_t new_orig_off_to_shard_idx(const shard_attr_t *attr, int64_t off);
int64_t new_orig_off_to_shard_off(const shard_attr_t *attr, int64_t off);
int32_t orig_off_to_shard_idx(const shard_attr_t *attr, int64_t off);
int64_t orig_off_to_shard_off(const shard_attr_t *attr, int64_t off);

// Reverse mapping. *overflow is set when the file offset does not fit in 64 bits;
// the returned value is then meaningless.
int64_t shard_old_offset_to_orig_off(const shard_attr_t *attr, uint32_t shard_idx,
                                     int64_t shard_off, bool *overflow);
int64_t shard_new_offset_to_orig_off(const shard_attr_t *attr, uint32_t shard_idx,
                                     int64_t shard_off, bool *overflow);
