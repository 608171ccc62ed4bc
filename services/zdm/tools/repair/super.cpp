// The superblock target: replicas A and B near the start of the volume.
#include "output.h"
#include "repair.h"

void zdm_scan_super(task_stat *stat) {
  zdm_print("Scanning zdm superblock ...... ");

  int status_a = ZDM_METADATA_GOOD;
  int status_b = ZDM_METADATA_GOOD;
  int result = ZDM_RESULT_GOOD;
  // A replica may be caught half-written by a running instance: look again before judging,
  // unless the device itself failed.
  for (int pass = 0; pass < 3; ++pass) {
    status_a = zdm_verify_meta_head(stat, zdm_layout::kSuperOffsetA, ZDM_SB_MAGIC);
    status_b = zdm_verify_meta_head(stat, zdm_layout::kSuperOffsetB, ZDM_SB_MAGIC);
    result = zdm_get_result(status_a, status_b);
    if (result == ZDM_RESULT_GOOD || status_a == ZDM_METADATA_ERROR_IO || status_b == ZDM_METADATA_ERROR_IO) break;
  }

  if (status_a != ZDM_METADATA_GOOD)
    zdm_print("entry: super_a, result: %s, offset: %lu", err_str[status_a], zdm_layout::kSuperOffsetA);
  if (status_b != ZDM_METADATA_GOOD)
    zdm_print("entry: super_b, result: %s, offset: %lu", err_str[status_b], zdm_layout::kSuperOffsetB);
  zdm_print("Scanned zdm superblock rep_A:%s, rep_B:%s, result:%s", err_str[status_a], err_str[status_b],
            res_str[result]);
  stat->error = result;
}

void zdm_scan_super_handler(void *arg) {
  zdm_scan_super(static_cast<task_stat *>(arg));
  zdm_task_done();
}
