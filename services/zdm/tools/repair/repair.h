// zdmfix: the run record, the command-line tables, the task table and the operations
// that the tasks share.
#pragma once

#include <cstdint>

#include "zdm/zdm_ondisk.h"
#include "zdm/zdm_sb.h"

enum {
  ZDM_TARGET_SUPER = 0,
  ZDM_TARGET_ITABLE = 1,
  ZDM_TARGET_ZMAP = 2,
  ZDM_TARGET_EXTENT = 3,
  ZDM_TARGET_METADATA = 4,
  ZDM_TARGET_DATA = 5,
  ZDM_TARGET_COUNT = 6,
};

enum {
  ZDM_ACTION_SCAN = 0,
  ZDM_ACTION_DUMP = 1,
  ZDM_ACTION_BACKUP = 2,
  ZDM_ACTION_REPAIR = 3,
  ZDM_ACTION_RESET = 4,
  ZDM_ACTION_COUNT = 5,
};

// The values of the command-line options as given; they point into argv.
struct task_args {
  const char *ioengine;
  const char *path;
  const char *target;
  const char *action;
  const char *logfile;
  const char *option;
};

// The run record: one per process, passed to every task.
struct task_stat {
  task_args args;
  void *iobuf;     // 2 MiB, 4096-aligned, zero-filled; allocated by the launch
  int32_t target;  // index into g_target_table
  int32_t action;  // index into g_action_table
  int32_t error;   // becomes the exit status
  int32_t fd;      // lock file descriptor, -1 when no lock is held
};

struct target_desc {
  const char *name;
  const char *desc;
};

struct action_desc {
  const char *name;
  const char *desc;
  int flag;  // access mode of the default engine: 0 read-only, 2 read-write
};

struct option_desc {
  const char *name;
  const char *desc;
};

extern const target_desc g_target_table[ZDM_TARGET_COUNT];
extern const action_desc g_action_table[ZDM_ACTION_COUNT];
extern const option_desc g_option_table[6];

typedef void (*task_fn)(void *arg);
extern const task_fn g_task_functions[ZDM_TARGET_COUNT][ZDM_ACTION_COUNT];

constexpr uint64_t ZDM_IOBUF_SIZE = 0x200000;

// Command line and options.
int parse_arguments(task_stat *stat, int argc, char **argv);
void help(const char *name);
// -1 absent, 0 present without a wanted value, 1 value returned in *value (caller frees it).
int parse_option(const char *option, const char *key, char **value);
// 0, -17 when no value was given, -22 when the value is not a number.
int parse_option_ulong(const char *option, const char *key, uint64_t *val);

// Device lock.
int zdm_trylock(task_stat *stat);
void zdm_unlock(task_stat *stat);

// Task launch.
void zdm_launch_task(task_stat *stat);
// Runs one task in a coroutine on the default loop until it has finished.
void zdm_run_task(task_stat *stat, task_fn task);

// Status of one metadata check.
enum {
  ZDM_METADATA_GOOD = 0,
  ZDM_METADATA_ERROR_IO = 1,
  ZDM_METADATA_ERROR_MAGIC = 2,
  ZDM_METADATA_ERROR_LENGTH = 3,
  ZDM_METADATA_ERROR_CHECKSUM = 4,
};

// Result for a pair of replicas, or of a repair step.
enum {
  ZDM_RESULT_GOOD = 0,
  ZDM_RESULT_NEED_REPAIR = 1,
  ZDM_RESULT_CANNOT_REPAIR = 2,
  ZDM_RESULT_REPAIR_FAILED = 3,
  ZDM_RESULT_REPAIR_SUCCEED = 4,
};

extern const char *const err_str[5];
extern const char *const res_str[5];

int zdm_verify_meta_head(task_stat *stat, int64_t offset, const char magic[8]);
int zdm_get_result(int status_a, int status_b);
// `what` names the block in the line that refuses a write past the device's end.
int zdm_repair_from_ab(int64_t source, int64_t destination, const char *what = "metadata block");

// Checks a metadata block already in memory the way zdm_verify_meta_head checks one on the
// device (magic, length, checksum), logging the same lines with `offset`.
int zdm_check_meta_block(const void *block, int64_t offset, const char magic[8]);

// Backup files.
struct ioengine;
// A backup file being written: the engine it goes through, the file this run made for it (and
// keeps open, to sync it), and whether a write to it has failed (after which it takes nothing
// more).
struct zdm_backup;
// The default backup file name; the caller frees it. Null when it cannot be made.
char *default_backup_path(task_stat *stat, const char *meta_type, uint64_t meta_hint);
// Makes and sizes the file for the backup named by "dst" or the default name: a new file,
// owner-readable only, beside the destination, or beside the file that a link there leads to
// (new_file.h); it takes that place only when complete (zdm_finish_backup). An existing
// destination is refused without "overwrite"; with it, only a file is replaced, anything else
// is refused untouched, as are a link that leads nowhere, a link in a shared folder that
// belongs to another user, a link of /proc to a file whose folder cannot be reached, and the
// device itself (or what lies under it: the image file behind a loop device, and the loop
// devices down to it). Null on failure, after removing the file that this call made; nothing at
// the destination is ever changed.
zdm_backup *zdm_prepare_backup(task_stat *stat, const char *meta_type, uint64_t meta_hint, uint64_t size);
// Copies `size` device bytes at `src_off` to `dst_off` of the backup; negative when not copied.
// A device that cannot give the area leaves the backup going (the caller reports the area
// skipped); a failed write to the file prints "write backup file %s failed: %s" and fails the
// backup (zdm_backup_failed), which then copies nothing more.
int zdm_perform_backup(zdm_backup *backup, uint64_t src_off, uint64_t dst_off, uint64_t size);
bool zdm_backup_failed(const zdm_backup *backup);
// One area of the frame: true when the device could not give it, so that the caller reports it
// skipped; false when it was copied, or when the backup has failed (then nothing is skipped).
bool zdm_backup_area_skipped(zdm_backup *backup, uint64_t src_off, uint64_t dst_off, uint64_t size);
// Ends the backup and closes the file. When a write to it failed (error value 5), or the run
// failed meanwhile (its error value is set), the file that this run made is removed: an
// incomplete copy would pass for a whole one, and an older backup it was to replace stays as
// it was. Otherwise the file is synced, renamed into place (without "overwrite", never over a
// file that has come to stand there meanwhile: "Target file %s already exists, abort"; never
// where the destination no longer leads, its folder moved away or unmounted meanwhile: "The
// folder of target file %s changed during the backup, abort"), and its folder synced; a failure
// there prints its line with the destination and the system's reason and fails the backup (error
// value 5) the same way, except that a new file already renamed into place stays. Only then the
// closing line "successfully backup to %s", or "backup to %s, %d area skipped" with `skipped`.
// Every line names the destination, never the file beside it.
void zdm_finish_backup(task_stat *stat, zdm_backup *backup, int skipped);

// A running zdm instance, reached through its debug tool.
// Bytes of the command's output stored in buf (at most len, no terminator), or negative.
long run_cmd(char *buf, size_t len, const char *format, ...) __attribute__((format(printf, 3, 4)));
int get_super_uuid_by_pid(unsigned char uuid[16], int pid);
int get_gfid_by_ino(unsigned char uuid[16], int pid, uint64_t ino);
int zdm_repair_inode_from_pid(uint64_t ino, int pid);
// The instance's superblock as a JSON object of strings; the answer is cut at `len` bytes.
long zdm_super_info_json(char *buf, size_t len, int pid);

// Superblock import from JSON.
char *load_file(const char *file_path);
int zdm_fill_sb_from_json(void *dsb, const char *buf);

// Superblock target.
void zdm_scan_super_handler(void *arg);
void zdm_scan_super(task_stat *stat);
void zdm_dump_super(void *arg);
void zdm_backup_super(void *arg);
void zdm_repair_super_handler(void *arg);
void zdm_repair_super(task_stat *stat);
int zdm_repair_super_from_src(task_stat *stat, const char *src);
int zdm_repair_super_from_pid(task_stat *stat, int32_t pid);

// Inode table target.
void zdm_scan_itable(void *arg);
void zdm_dump_itable(void *arg);
void zdm_backup_itable(void *arg);
void zdm_repair_itable_handler(void *arg);
void zdm_reset_itable(void *arg);
// No running instance: the process id given to zdm_repair_inode when there is none.
constexpr uint64_t ZDM_NO_PID = UINT64_MAX;
// Checks both replicas of inode `ino` and rewrites the bad ones, from the good twin or through
// the instance `pid`: ZDM_RESULT_GOOD (nothing to do), _CANNOT_REPAIR (skipped), _REPAIR_FAILED
// or _REPAIR_SUCCEED.
int zdm_repair_inode(task_stat *stat, uint64_t ino, uint64_t table_start, uint64_t inode_size, uint64_t pid);
// The repair loop over the table of `dsb` (options "ino" and "pid"); sets the run's error value.
void zdm_repair_itable(const zdm_sb_ondisk_t *dsb, task_stat *stat);
// Marks the replica at `offset` free after the operator confirms: 0 when declined, else the
// result of the read (when it failed) or of the write.
int zdm_reset_inode(task_stat *stat, uint64_t ino, uint64_t offset);

// Block bitmap target.
void zdm_scan_zmap_handler(void *arg);
void zdm_backup_zmap(void *arg);
void zdm_repair_zmap_handler(void *arg);
// Status of the bitmap page at `offset` (read into the run's I/O buffer).
int zdm_verify_zpage(task_stat *stat, int64_t offset);
// Status of a bitmap page already in memory, with the same log lines as zdm_verify_zpage.
int zdm_check_zpage(const void *page, int64_t offset);
// Writes an all-ones page at `offset` through `engine`: 0 written, 1 failed.
int zdm_repair_zpage(ioengine *engine, int64_t offset);
// Checks every page of the bitmap (three tries each); sets error 1 when one is damaged.
void zdm_scan_zmap(const zdm_sb_ondisk_t *sb, task_stat *stat);
// Rewrites damaged pages and asks for a file-system check through the superblock.
void zdm_repair_zmap(zdm_sb_t *sb, task_stat *stat);

// Extent maps, whole metadata and file data.
void zdm_dump_extent(void *arg);
void zdm_scan_metadata(void *arg);
void zdm_repair_metadata(void *arg);
void zdm_backup_data(void *arg);
// One bit of an extent-map entry's bitmap (bit i is bit i mod 8 of byte i / 8).
bool bmap_is_bit_set(const uint8_t *bitmap, uint32_t bit);
// Copies the data of `inode` by its extent map into `backup`; the number of areas skipped, or
// negative when no page buffer could be had. Stops at a failed write to the backup file.
int __backup_data_extent_v1(const zdm_inode_ondisk_t *inode, const char *gfid, zdm_backup *backup);

// Ends the running task's event loop; every task calls it on each of its paths.
void zdm_task_done(void);
