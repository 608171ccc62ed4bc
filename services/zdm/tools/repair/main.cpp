// zdmfix: scan, dump, back up, repair and reset the metadata of a zdm volume.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "repair.h"

int main(int argc, char **argv) {
  // Before anything is opened: a closed standard descriptor must not become the device's.
  if (!zdm_hold_standard_descriptors()) {
    fprintf(stderr, "open /dev/null failed: %s\n", strerror(errno));
    return 5;
  }
  task_stat stat{};
  stat.fd = -1;
  zdm_output_keep_running_on_broken_pipe();

  if (parse_arguments(&stat, argc, argv) == 0) {
    if (zdm_trylock(&stat) < 0) {
      zdm_print("Failed to lock zdm disk");
    } else {
      zdm_launch_task(&stat);
      zdm_unlock(&stat);
    }
  }
  // Lines the admin did not get make a run that otherwise succeeded a failed one; a scan's
  // verdict or a task's own failure stays the status.
  int output = zdm_output_finish();
  if (stat.error == 0) stat.error = output;
  free(stat.iobuf);
  return stat.error;
}
