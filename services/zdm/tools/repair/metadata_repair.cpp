// The whole-metadata repair. Its default engine is read-only: the superblock is rebuilt
// through a running instance (and written through an engine of its own), the inode table is
// repaired by that instance, and damaged bitmap pages are rewritten through an engine of the
// bitmap repair's own.
#include <climits>
#include <cstdlib>

#include "metadata.h"
#include "output.h"
#include "task_superblock.h"
#include "volume_layout.h"

namespace {
// The numbers the inode repair and the superblock rebuild read later, checked before anything
// is read or written: a mistyped value must not leave the run half done.
bool options_are_valid(task_stat *stat) {
  uint64_t value = 0;
  if (parse_option_ulong(stat->args.option, "ino", &value) == -22) return false;
  int rc = parse_option_ulong(stat->args.option, "pid", &value);
  if (rc == -22) return false;
  if (rc == 0 && (value < 1 || value > INT32_MAX)) {
    // Narrowed to 32 bits, such a number could name some other process.
    char *text = nullptr;
    parse_option(stat->args.option, "pid", &text);
    zdm_print("Invalid pid: %s", text ? text : "");
    free(text);
    return false;
  }
  return true;
}

void repair_metadata(task_stat *stat) {
  if (!options_are_valid(stat)) {
    stat->error = 22;
    return;
  }
  // "pid", bare or with a value, asks for the work that goes through a running instance.
  const bool with_pid = parse_option(stat->args.option, "pid", nullptr) == 0;

  task_superblock sb;
  int rc = sb.try_load();
  if (rc < 0 && with_pid) {
    zdm_repair_super(stat);
    rc = sb.try_load();
  }
  if (rc < 0) {
    zdm_print("Load superblock failed, please repair superblock first");
    stat->error = -rc;
    return;
  }
  // Before either repair writes anything: a superblock that misplaces one area refuses all.
  volume_layout layout;
  if (!volume_layout_check(stat, sb.disk(), &layout)) return;

  if (with_pid)
    zdm_repair_itable(&sb.disk(), stat);
  else
    zdm_print("No pid provided, will not repair itable");
  zdm_repair_zmap(sb.get(), stat);
}
}  // namespace

void zdm_repair_metadata(void *arg) {
  repair_metadata(static_cast<task_stat *>(arg));
  zdm_task_done();
}
