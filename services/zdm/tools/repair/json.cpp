// Superblock import: a JSON object of string values, one per superblock field, read into a
// 4096-byte superblock image with a fresh checksum.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "open_file.h"
#include "output.h"
#include "repair.h"
#include "zdm/hash.h"

char *load_file(const char *file_path) {
  struct stat st {};
  int fd = zdm_open_regular(file_path, O_RDONLY | O_CLOEXEC, 0, &st);
  if (fd < 0 && st.st_mode != 0 && !S_ISREG(st.st_mode)) {
    // Only a regular file is read. Anything else is refused unread, with the line it always
    // got: a folder cannot be read, and a pipe or a device shows no size.
    if (S_ISDIR(st.st_mode))
      zdm_log(LOG_LEVEL_ERROR, "fread file %s failed: %s", file_path, strerror(EISDIR));
    else
      zdm_log(LOG_LEVEL_ERROR, "file size of %s is zero", file_path);
    return nullptr;
  }
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    int err = fd < 0 ? -fd : errno;
    if (fd >= 0) close(fd);
    zdm_log(LOG_LEVEL_ERROR, "open file %s failed: %s", file_path, strerror(err));
    return nullptr;
  }
  char *text = nullptr;
  if (st.st_size == 0) {
    zdm_log(LOG_LEVEL_ERROR, "file size of %s is zero", file_path);
  } else {
    size_t size = static_cast<size_t>(st.st_size);
    text = static_cast<char *>(malloc(size + 1));
    if (!text) {
      zdm_log(LOG_LEVEL_ERROR, "malloc buffer for file %s failed, size: %lu", file_path, size);
    } else if (fread(text, 1, size, f) != size) {
      zdm_log(LOG_LEVEL_ERROR, "fread file %s failed: %s", file_path, ferror(f) ? strerror(errno) : "short read");
      free(text);
      text = nullptr;
    } else {
      text[size] = '\0';
      zdm_log(LOG_LEVEL_INFO, "file loaded from %s", file_path);
    }
  }
  fclose(f);
  return text;
}

namespace {
enum class kind { number, uuid, time };

struct sb_key {
  const char *name;
  kind conv;
  size_t offset;  // in zdm_sb_ondisk_t
};

#define SB_FIELD(field) offsetof(zdm_sb_ondisk_t, field)
#define HEAD_FIELD(field) (offsetof(zdm_sb_ondisk_t, s_header) + offsetof(meta_head_t, field))
// The order in which the keys are read; a failed import keeps what was stored before it.
const sb_key kKeys[] = {
    {"checksum", kind::number, HEAD_FIELD(checksum)},
    {"version", kind::number, HEAD_FIELD(version)},
    {"generation", kind::number, HEAD_FIELD(generation)},
    {"length", kind::number, HEAD_FIELD(length)},
    {"s_uuid", kind::uuid, SB_FIELD(s_uuid)},
    {"s_state", kind::number, SB_FIELD(s_state)},
    {"s_block_size", kind::number, SB_FIELD(s_block_size)},
    {"s_blocks_count", kind::number, SB_FIELD(s_blocks_count)},
    {"s_first_inode_block", kind::number, SB_FIELD(s_first_inode_block)},
    {"s_inode_blocks", kind::number, SB_FIELD(s_inode_blocks)},
    {"s_first_bitmap_block", kind::number, SB_FIELD(s_first_bitmap_block)},
    {"s_bitmap_blocks", kind::number, SB_FIELD(s_bitmap_blocks)},
    {"s_first_data_block", kind::number, SB_FIELD(s_first_data_block)},
    {"s_inode_max_count", kind::number, SB_FIELD(s_inode_max_count)},
    {"s_inode_size", kind::number, SB_FIELD(s_inode_size)},
    {"s_inode_per_group", kind::number, SB_FIELD(s_inode_per_group)},
    {"s_inode_active_group", kind::number, SB_FIELD(s_inode_active_group)},
    {"s_inode_max_group", kind::number, SB_FIELD(s_inode_max_group)},
    {"s_ts_modify", kind::time, SB_FIELD(s_ts_modify)},
    {"s_ts_fsck", kind::time, SB_FIELD(s_ts_fsck)},
    {"s_ts_format", kind::time, SB_FIELD(s_ts_format)},
    {"s_fsck_interval", kind::number, SB_FIELD(s_fsck_interval)},
    {"s_crash_count", kind::number, SB_FIELD(s_crash_count)},
    {"s_crash_limit", kind::number, SB_FIELD(s_crash_limit)},
};
#undef SB_FIELD
#undef HEAD_FIELD

// Unsigned 64-bit number in automatic base; the rest of the text after the number is ignored.
// All ones, which is also what an overflow gives, is refused.
bool read_number(const char *text, uint64_t *out) {
  unsigned long long v = strtoull(text, nullptr, 0);
  if (v == ULLONG_MAX) return false;
  *out = v;
  return true;
}

// "YYYY-mm-dd HH:MM:SS.n": local time (daylight saving as in force on that date) and a
// nanosecond count of decimal digits from 0 to 999999999.
bool read_time(const char *text, uint64_t *out) {
  struct tm tm {};
  const char *rest = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest || *rest != '.') return false;
  const char *digits = rest + 1;
  if (*digits == '\0') return false;
  uint64_t nsec = 0;
  for (const char *p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    nsec = nsec * 10 + static_cast<uint64_t>(*p - '0');
    if (nsec > 999999999) return false;
  }
  tm.tm_isdst = -1;
  errno = 0;
  time_t sec = mktime(&tm);
  if (sec == static_cast<time_t>(-1) && errno != 0) return false;
  *out = static_cast<uint64_t>(sec) * 1000000000ull + nsec;
  return true;
}
}  // namespace

int zdm_fill_sb_from_json(void *dsb, const char *buf) {
  assert(dsb && buf && "zdm_fill_sb_from_json: no image or no text");
  cJSON *root = cJSON_Parse(buf);
  if (!root) {
    zdm_log(LOG_LEVEL_ERROR, "cJSON_Parse failed, buf:%s", buf);
    return -1;
  }
  char *image = static_cast<char *>(dsb);
  int rc = 0;
  for (const sb_key &key : kKeys) {
    const cJSON *item = cJSON_GetObjectItem(root, key.name);  // letter case does not matter
    if (!item) {
      zdm_log(LOG_LEVEL_ERROR, "%s not found", key.name);
      rc = -1;
      break;
    }
    if (!cJSON_IsString(item) || !item->valuestring) {
      char *shown = cJSON_PrintUnformatted(item);
      zdm_log(LOG_LEVEL_ERROR, "invalid %s %s (not a string)", key.name, shown ? shown : "?");
      cJSON_free(shown);
      rc = -1;
      break;
    }
    const char *text = item->valuestring;
    bool ok = false;
    if (key.conv == kind::uuid) {
      unsigned char uuid[16];
      ok = uuid_parse(text, uuid) == 0;
      if (ok) memcpy(image + key.offset, uuid, sizeof uuid);
    } else {
      uint64_t v = 0;
      ok = key.conv == kind::number ? read_number(text, &v) : read_time(text, &v);
      if (ok) memcpy(image + key.offset, &v, sizeof v);
    }
    if (!ok) {
      zdm_log(LOG_LEVEL_ERROR, "invalid %s %s", key.name, text);
      rc = -1;
      break;
    }
  }

  if (rc == 0) {
    meta_head_t head;
    memcpy(&head, image, sizeof head);
    if (head.version != 1) {
      zdm_log(LOG_LEVEL_ERROR, "invalid version %lu", head.version);
      rc = -1;
    } else {
      uint64_t given = head.checksum;
      memcpy(head.magic, ZDM_SB_MAGIC, sizeof head.magic);
      head.type = ZDM_META_SUPER;
      memcpy(image, &head, sizeof head);
      uint64_t computed = xxhash_64(image + 8, zdm_layout::kBlockSize - 8);
      if (computed != given)
        zdm_log(LOG_LEVEL_WARNING, "checksum not matched: %lx, expected: %lx", computed, given);
      memcpy(image, &computed, sizeof computed);
    }
  }
  cJSON_Delete(root);
  return rc;
}
