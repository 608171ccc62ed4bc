// Tasks of the table whose work is not in this build yet. Each says so and ends the run
// with ENOSYS, so that a supported pair is never mistaken for an unsupported one.
#include <cerrno>

#include "output.h"
#include "repair.h"

static void task_not_built(void *arg) {
  task_stat *stat = static_cast<task_stat *>(arg);
  zdm_print("Task of target(%s) and action(%s) is not available in this build", stat->args.target,
            stat->args.action);
  stat->error = ENOSYS;
  zdm_task_done();
}

void zdm_scan_metadata(void *arg) { task_not_built(arg); }
void zdm_repair_metadata(void *arg) { task_not_built(arg); }
