/*
 * Maps byte offsets between a sharded file and its shards for the two layouts in shard_calc.h,
 * using only the shard_attr_t that shard_fill_attr builds. The orig_off_to_* dispatchers use the
 * leading-shard routines when all_preblk_size is nonzero and the striped ones otherwise.
 * shard_calc_subio_count and shard_max_subio_idx bound a whole range before it is split, and the
 * *_offset_to_orig_off routines invert the mapping. Products are formed in unsigned 128 bits and
 * narrowed last, with overflow reported by a false return or a flag.
 */
#include "shard_calc.h"

#include <cassert>

namespace {

using u128 = unsigned __int128;

// Inclusive bounds, applied only by shard_params_in_range; the mapping routines take whatever
// sizes they are given.
constexpr uint64_t kMinShardSize = 1048576;         // 1 MiB
constexpr uint64_t kMaxShardSize = 274877906944;    // 256 GiB
constexpr uint32_t kMinStripeSize = 4096;
constexpr uint32_t kMaxStripeSize = 131072;

bool fits_u64(u128 v) { return v <= UINT64_MAX; }

// One group of stripe_width shards holds stripe_width * shard_size bytes; that
// product reaches 2^70, so it is kept in 128 bits.
u128 group_bytes(const shard_attr_t *attr) {
    return static_cast<u128>(attr->stripe_width) * attr->shard_size;
}

}  // namespace

bool shard_fill_attr(const shard_params_t &params, shard_attr_t *attr) {
    // Up to 2^32-1 shards of up to 2^64-1 bytes exceeds 64 bits, so the sum is formed in 128 bits;
    // attr keeps the low 64 bits and the false return reports the loss.
    u128 all = static_cast<u128>(params.preblk_cnt) * params.preblk_size + params.lst_preblk_size;
    *attr = shard_attr_t{};
    attr->shard_size = params.shard_size;
    attr->all_preblk_size = static_cast<uint64_t>(all);
    attr->preblk_size = params.preblk_size;
    attr->lst_preblk_size = params.lst_preblk_size;
    attr->preblk_cnt = params.preblk_cnt;
    attr->stripe_size = params.stripe_size;
    attr->stripe_width = params.stripe_width;
    attr->flags = 0;
    attr->calc = nullptr;
    return fits_u64(all);
}

bool shard_params_in_range(uint64_t shard_size, uint32_t stripe_size) {
    return shard_size >= kMinShardSize && shard_size <= kMaxShardSize &&
           stripe_size >= kMinStripeSize && stripe_size <= kMaxStripeSize;
}

uint64_t shard_calc_subio_count(const shard_attr_t *attr, uint64_t offset, uint64_t size) {
    assert(attr && size > 0 && attr->stripe_size > 0);
    uint64_t first = offset / attr->stripe_size;
    // Counts stripe units touched: stripe_size 131072, offset 1000000, size 131533 give first 7
    // and last 1131532 / 131072 = 8, so 2 pieces.
    uint64_t last = (offset + size - 1) / attr->stripe_size;
    return last - first + 1;
}

int32_t old_orig_off_to_shard_idx(const shard_attr_t *attr, int64_t off) {
    uint64_t o = static_cast<uint64_t>(off);
    // Index preblk_cnt is the last leading shard, so regular shards start at preblk_cnt + 1:
    // preblk_cnt 2, preblk_size 100, lst 50 give all_preblk_size 250, and offset 260 maps to index
    // 3.
    if (o >= attr->all_preblk_size)
        return static_cast<int32_t>(attr->preblk_cnt + 1 + (o - attr->all_preblk_size) / attr->shard_size);
    if (attr->preblk_cnt != 0)
        return static_cast<int32_t>(o / attr->preblk_size);
    return 0;
}

int64_t old_orig_off_to_shard_off(const shard_attr_t *attr, int64_t off) {
    uint64_t o = static_cast<uint64_t>(off);
    if (o >= attr->all_preblk_size)
        return static_cast<int64_t>((o - attr->all_preblk_size) % attr->shard_size);
    if (attr->preblk_cnt != 0)
        return static_cast<int64_t>(o % attr->preblk_size);
    return off;
}

int32_t new_orig_off_to_shard_idx(const shard_attr_t *attr, int64_t off) {
    uint64_t o = static_cast<uint64_t>(off);
    // Width 4, stripe 131072, shard 1 MiB give 4 MiB groups; offset 1000000 is unit 7, so shard 7
    // % 4 = 3, at offset 131072 * 1 + 82496 = 213568.
    u128 idx = attr->stripe_width * (o / group_bytes(attr)) +
               (o / attr->stripe_size) % attr->stripe_width;
    return static_cast<int32_t>(static_cast<uint64_t>(idx));
}

int64_t new_orig_off_to_shard_off(const shard_attr_t *attr, int64_t off) {
    uint64_t o = static_cast<uint64_t>(off);
    u128 unit_row = static_cast<u128>(attr->stripe_size) * attr->stripe_width;
    u128 in_shard = attr->stripe_size * ((o % group_bytes(attr)) / unit_row) + o % attr->stripe_size;
    return static_cast<int64_t>(static_cast<uint64_t>(in_shard));
}

int32_t orig_off_to_shard_idx(const shard_attr_t *attr, int64_t off) {
    return attr->all_preblk_size ? old_orig_off_to_shard_idx(attr, off)
                                 : new_orig_off_to_shard_idx(attr, off);
}

int64_t orig_off_to_shard_off(const shard_attr_t *attr, int64_t off) {
    return attr->all_preblk_size ? old_orig_off_to_shard_off(attr, off)
                                 : new_orig_off_to_shard_off(attr, off);
}

uint64_t shard_max_subio_idx(const shard_attr_t *attr, uint64_t offset, uint64_t size) {
    assert(size > 0);
    uint64_t last = offset + size - 1;
    if (attr->all_preblk_size) {
        // Each side of all_preblk_size is monotonic in the offset, but an oversized last
        // leading shard can give indices above the first regular shard's.
        uint64_t a = attr->all_preblk_size;
        auto idx = [&](uint64_t o) -> uint64_t {
            if (o >= a) return attr->preblk_cnt + 1ULL + (o - a) / attr->shard_size;
            return attr->preblk_cnt ? o / attr->preblk_size : 0;
        };
        uint64_t best = idx(last);
        if (offset < a) {
            // Below the regular shards the largest index is at the last leading byte covered:
            // preblk_cnt 1, preblk_size 100, lst 500 give a = 600, and for bytes 50 to 649
            // idx(649) = 2 but idx(599) = 5.
            uint64_t below = idx(last < a ? last : a - 1);
            if (below > best) best = below;
        }
        return best;
    }
    // Only the group of the last byte matters: every earlier group has smaller indices.
    uint64_t w = attr->stripe_width;
    u128 gbytes = group_bytes(attr);
    uint64_t group = static_cast<uint64_t>(last / gbytes);
    uint64_t group_start = static_cast<uint64_t>(group * gbytes);
    uint64_t from = offset > group_start ? offset : group_start;
    uint64_t first_unit = from / attr->stripe_size;
    uint64_t last_unit = last / attr->stripe_size;
    uint64_t top;
    // With w 4, units 7 to 8 sit on shards 3 then 0; since 3 > 0 the slice wrapped, so the top is
    // w - 1 = 3.
    if (last_unit - first_unit + 1 >= w || first_unit % w > last_unit % w)
        top = w - 1;  // the slice wraps around every shard of the group
    else
        top = last_unit % w;
    return group * w + top;
}

int64_t shard_old_offset_to_orig_off(const shard_attr_t *attr, uint32_t shard_idx,
                                     int64_t shard_off, bool *overflow) {
    uint64_t t = static_cast<uint64_t>(shard_off);
    u128 r;
    if (shard_idx <= attr->preblk_cnt)
        r = static_cast<u128>(attr->preblk_size) * shard_idx + t;
    else
        r = static_cast<u128>(attr->all_preblk_size) +
            static_cast<u128>(shard_idx - attr->preblk_cnt - 1) * attr->shard_size + t;
    *overflow = !fits_u64(r);
    return static_cast<int64_t>(static_cast<uint64_t>(r));
}

int64_t shard_new_offset_to_orig_off(const shard_attr_t *attr, uint32_t shard_idx,
                                     int64_t shard_off, bool *overflow) {
    uint64_t t = static_cast<uint64_t>(shard_off);
    uint64_t w = attr->stripe_width;
    uint64_t d = attr->stripe_size;
    u128 group_off = group_bytes(attr) * (shard_idx / w);
    // t / d is the unit row inside the shard, each row spanning w * d file bytes: w 4, d 131072,
    // shard 0, offset 262144 give row 2, so file offset 1048576.
    u128 in_group = static_cast<u128>(w) * d * (t / d) + d * (shard_idx % w) + t % d;
    u128 r = group_off + in_group;
    *overflow = !fits_u64(r);
    return static_cast<int64_t>(static_cast<uint64_t>(r));
}
