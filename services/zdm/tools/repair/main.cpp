// zdmfix: scan, dump, back up, repair and reset the metadata of a zdm volume.
#include <cstdlib>

#include "output.h"
#include "repair.h"

int main(int argc, char **argv) {
  task_stat stat{};
  stat.fd = -1;

  if (parse_arguments(&stat, argc, argv) == 0) {
    if (zdm_trylock(&stat) < 0) {
      zdm_print("Failed to lock zdm disk");
    } else {
      zdm_launch_task(&stat);
      zdm_unlock(&stat);
    }
  }
  free(stat.iobuf);
  return stat.error;
}
