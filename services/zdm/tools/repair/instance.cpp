// A running zdm instance, driven through its debug tool. Only numbers and UUID text that we
// render ourselves are put into the command lines: nothing from the command line reaches the
// shell as given.
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "output.h"
#include "paths.h"
#include "repair.h"

// The five command lines. The tool's path is a build setting made of plain path characters.
#define ZDM_DBG ZDMFIX_DBG_TOOL
static const char kSuperUuidCmd[] =
    ZDM_DBG " -p %d -c 'super info' 2>/dev/null | grep s_uuid | sed -nr "
            "'s|s_uuid: +([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})|\\1|p'";
static const char kGfidCmd[] =
    ZDM_DBG " -p %d -c 'itable list' 2>/dev/null | sed -nr "
            "'s| +([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}) +%lu +.*|\\1|p'";
static const char kXattrSetCmd[] = ZDM_DBG " -p %d -c 'inode xattr set %s user.tmp=%ld' 2>/dev/null";
static const char kXattrRemoveCmd[] = ZDM_DBG " -p %d -c 'inode xattr remove %s user.tmp' 2>/dev/null";
static const char kSuperJsonCmd[] =
    "info2json() { echo '{'; cat | grep -vE \"^$|==\" | sed -nr "
    "'$!s|([^: ]+): *(.+)|\"\\1\":\"\\2\",|p; $s|([^: ]+): *(.+)|\"\\1\":\"\\2\"|p'; echo '}'; };" ZDM_DBG
    " -p %d -c 'super info' | info2json";

long run_cmd(char *buf, size_t len, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *cmd = nullptr;
  int n = vasprintf(&cmd, format, ap);
  va_end(ap);
  if (n < 0) {
    zdm_log(LOG_LEVEL_ERROR, "asprintf failed: %d", errno);
    return n;
  }
  zdm_log(LOG_LEVEL_INFO, "%s", cmd);

  // "e": the pipe's own descriptor is not inherited by the command.
  FILE *pipe = popen(cmd, "re");
  if (!pipe) {
    zdm_log(LOG_LEVEL_ERROR, "popen \"%s\" failed: %d", cmd, errno);
    free(cmd);
    return -1;
  }
  size_t count = 0;
  while (count < len) {
    size_t got = fread(buf + count, 1, len - count, pipe);
    if (got == 0) break;
    count += got;
  }
  free(cmd);
  pclose(pipe);
  return static_cast<long>(count);
}

// A UUID answer: exactly 36 characters on the first line of the command's output.
static int read_uuid_answer(unsigned char uuid[16], char text[37], long count) {
  if (count != static_cast<long>(strlen(text))) return -1;
  if (uuid_parse(text, uuid) != 0) {
    zdm_log(LOG_LEVEL_ERROR, "invalid uuid: %s", text);
    return -1;
  }
  return 0;
}

static const char kZeroUuid[] = "00000000-0000-0000-0000-000000000000";

int get_super_uuid_by_pid(unsigned char uuid[16], int pid) {
  char text[37];
  memcpy(text, kZeroUuid, sizeof text);
  long count = run_cmd(text, 36, kSuperUuidCmd, pid);
  if (read_uuid_answer(uuid, text, count) != 0) return -1;
  zdm_log(LOG_LEVEL_INFO, "get zdm uuid from pid %d: %s", pid, text);
  return 0;
}

int get_gfid_by_ino(unsigned char uuid[16], int pid, uint64_t ino) {
  char text[37];
  memcpy(text, kZeroUuid, sizeof text);
  long count = run_cmd(text, 36, kGfidCmd, pid, ino);
  if (read_uuid_answer(uuid, text, count) != 0) return -1;
  zdm_log(LOG_LEVEL_INFO, "get gfid of ino:%lu from pid:%d: %s", ino, pid, text);
  return 0;
}

// Runs one attribute command. Each starts from a fresh answer, and "success" counts only
// when it is among the bytes this command printed.
static bool attribute_step(char answer[16], const char *format, int pid, const char *gfid, long value,
                           bool with_value) {
  static const char kFailure[] = "result: failure";
  memcpy(answer, kFailure, sizeof kFailure);
  long count = with_value ? run_cmd(answer, 15, format, pid, gfid, value) : run_cmd(answer, 15, format, pid, gfid);
  if (count <= 0) return false;
  answer[count] = '\0';
  return memmem(answer, static_cast<size_t>(count), "success", 7) != nullptr;
}

int zdm_repair_inode_from_pid(uint64_t ino, int pid) {
  zdm_print("Repairing ino:%lu by pid:%d ......", ino, pid);
  unsigned char gfid[16];
  if (get_gfid_by_ino(gfid, pid, ino) != 0) {
    zdm_log(LOG_LEVEL_ERROR, "can not get gfid from %d", pid);
    return ZDM_RESULT_REPAIR_FAILED;
  }
  char gfid_text[37];
  uuid_unparse_lower(gfid, gfid_text);

  char answer[16];
  if (!attribute_step(answer, kXattrSetCmd, pid, gfid_text, static_cast<long>(clock()), true)) {
    zdm_log(LOG_LEVEL_ERROR, "set xattr to %s failed: \"%s\"", gfid_text, answer);
    return ZDM_RESULT_REPAIR_FAILED;
  }
  if (!attribute_step(answer, kXattrRemoveCmd, pid, gfid_text, 0, false)) {
    zdm_log(LOG_LEVEL_ERROR, "remove xattr to %s failed: \"%s\"", gfid_text, answer);
    return ZDM_RESULT_REPAIR_FAILED;
  }
  return 0;
}

long zdm_super_info_json(char *buf, size_t len, int pid) { return run_cmd(buf, len, kSuperJsonCmd, pid); }
