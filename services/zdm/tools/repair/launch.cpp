// Task launch: one task per run, in a coroutine, on the libev default loop.
#include <ev.h>
#include <sys/mman.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../evdriver_env.h"
#include "output.h"
#include "repair.h"
#include "zdm/coroutine.h"
#include "zdm/ioengine.h"

const task_fn g_task_functions[ZDM_TARGET_COUNT][ZDM_ACTION_COUNT] = {
    // scan, dump, backup, repair, reset
    {zdm_scan_super_handler, zdm_dump_super, zdm_backup_super, zdm_repair_super_handler, nullptr},
    {zdm_scan_itable, zdm_dump_itable, zdm_backup_itable, zdm_repair_itable_handler, zdm_reset_itable},
    {zdm_scan_zmap_handler, nullptr, zdm_backup_zmap, zdm_repair_zmap_handler, nullptr},
    {nullptr, zdm_dump_extent, nullptr, nullptr, nullptr},
    {zdm_scan_metadata, nullptr, nullptr, zdm_repair_metadata, nullptr},
    {nullptr, nullptr, zdm_backup_data, nullptr, nullptr},
};

void zdm_task_done(void) { ev_break(ev_default_loop(0), EVBREAK_ALL); }

namespace {
// Zero-fills whole pages without touching them: the kernel drops them and hands out zero pages
// on first use. Most tasks use a few blocks of the buffer, and a first touch of every page
// (a page fault each) costs more than a whole small scan.
void zero_pages(void *buf, size_t size) {
  if (madvise(buf, size, MADV_DONTNEED) != 0) memset(buf, 0, size);
}

struct task_call {
  task_fn task;
  task_stat *stat;
};

void task_entry(void *arg) {
  task_call *call = static_cast<task_call *>(arg);
  call->task(call->stat);
  // Tasks break the loop themselves; doing it again here keeps a task that forgot from
  // leaving the loop waiting on the engine's descriptors for ever.
  zdm_task_done();
}
}  // namespace

void zdm_run_task(task_stat *stat, task_fn task) {
  task_call call{task, stat};
  Coroutine *co = coroutine_create(task_entry, &call);
  if (!co) {
    zdm_print("Create coroutine failed");
    stat->error = 12;
    return;
  }
  coroutine_enter(co);

  // The loop forgets a break made before it runs, so a task that ended before its first
  // transfer must not start it; one that is still suspended gets the loop until it ends.
  struct ev_loop *loop = ev_default_loop(0);
  while (!coroutine_finished(co)) {
    int active = ev_run(loop, 0);
    if (!coroutine_finished(co) && !active) {
      // Nothing left on the loop could ever resume the task.
      zdm_log(LOG_LEVEL_ERROR, "task suspended with no pending I/O");
      if (stat->error == 0) stat->error = 5;
      return;
    }
  }
  coroutine_destroy(co);
}

void zdm_launch_task(task_stat *stat) {
  assert(stat->args.ioengine && stat->args.path && "zdm_launch_task: no engine or path");

  int mode = g_action_table[stat->action].flag;
  // The whole-metadata repair writes only through a running instance or its own engines.
  if (stat->target == ZDM_TARGET_METADATA && stat->action == ZDM_ACTION_REPAIR) mode = 0;

  // Every task works through this engine: the one place where the device is opened.
  int rc = ioengine_default_init(&evdriver, stat->args.ioengine, stat->args.path, mode);
  if (rc < 0) {
    if (!ioengine_is_known(stat->args.ioengine))
      zdm_report("Unsupported ioengine: %s", stat->args.ioengine);
    else
      zdm_report_open_failure(stat->args.path, -rc);
    stat->error = -rc;
    return;
  }

  void *buf = nullptr;
  rc = posix_memalign(&buf, 4096, ZDM_IOBUF_SIZE);
  if (rc != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
    stat->error = 12;
    return;
  }
  zero_pages(buf, ZDM_IOBUF_SIZE);
  stat->iobuf = buf;

  task_fn task = g_task_functions[stat->target][stat->action];
  if (!task) {
    zdm_print("Unsupported combination of target(%s) and action(%s)", stat->args.target, stat->args.action);
    stat->error = 22;
    return;
  }
  zdm_run_task(stat, task);
}
