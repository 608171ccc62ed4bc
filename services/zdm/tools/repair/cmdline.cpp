// Command line, help text and the option list given with "-o".
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "paths.h"
#include "repair.h"
#include "zdm/logging.h"

// Targets in the order of their index: the position a name is found at in parse_arguments becomes
// stat->target, so reordering rows changes which index each name maps to.
const target_desc g_target_table[ZDM_TARGET_COUNT] = {
    {"super", "zdm super block"},
    {"itable", "zdm inode table"},
    {"zmap", "zdm block bitmap"},
    {"extent", "zdm inode extent"},
    {"metadata", "zdm super zmap inode extent"},
    {"data", "zdm inode data"},
};

// Same indexing as the target table, for stat->action; the third field is not read anywhere in
// this file.
const action_desc g_action_table[ZDM_ACTION_COUNT] = {
    {"scan", "scan disk and verify target metadata", 0},
    {"dump", "dump target metadata information to stdout", 0},
    {"backup", "backup target metadata to file (auto skip unreadable area)", 0},
    {"repair", "repair metadata if possible (DANGEROUS)", 2},
    {"reset", "reset or format metadata if possible (DANGEROUS)", 2},
};

// Shown by help only; parse_option and parse_option_ulong look keys up by name and never consult
// this table.
const option_desc g_option_table[6] = {
    {"ino", "inode number, used by itable dump action. eg: -o ino=<ino>"},
    {"dst", "destination file path, used by backup action. eg: -o dst=/root/xxx.bak"},
    {"src", "source json file. used by super or extent repair action. eg: -o src=/root/super.json"},
    {"pid", "pid of existing zdm instance. used by itable repair action. eg: -o pid=12345"},
    {"nolock", "skip locking on zdm disk before the action (DANGEROUS). eg: -o nolock"},
    {"overwrite", "overwrite the destination file, used by backup action. eg: -o overwrite"},
};

// Writes everything to stderr, so usage text never mixes with dump output on stdout; each table is
// printed row by row in its stored order.
void help(const char *name) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, " %s -i <ioengine> -p <path> -t <target> -a <action> [-o <option>] [-l <logfile>]\n", name);
  fprintf(stderr, "\nAvailable target: \n");
  for (const target_desc &t : g_target_table) fprintf(stderr, " %-15s %s\n", t.name, t.desc);
  fprintf(stderr, "\nAvailable action: \n");
  for (const action_desc &a : g_action_table) fprintf(stderr, " %-15s %s\n", a.name, a.desc);
  fprintf(stderr, "\nAvailable option: \n");
  for (const option_desc &o : g_option_table) fprintf(stderr, " %-15s %s\n", o.name, o.desc);
  fprintf(stderr, "\nExample: \n");
  fprintf(stderr, " %s -i pblk -p /dev/xxx/lv_zdm -t super -a scan -l zdmfix.log\n", name);
  fprintf(stderr, " %s -i pblk -p /dev/xxx/lv_zdm -t itable -a dump -o nolock,ino=123 -l zdmfix.log\n", name);
  fprintf(stderr, " %s -i pblk -p /dev/xxx/lv_zdm -t zmap -a backup -o dst=/root/zmap.bak -l zdmfix.log\n", name);
  fprintf(stderr, " %s -i pblk -p /dev/xxx/lv_zdm -t data -a backup -o ino=123,dst=/root/data.bak -l zdmfix.log\n",
          name);
  fprintf(stderr, "\nWarning: \n");
  fprintf(stderr, " Repairing inode by A/B backup may cause metadata loss, use with caution!!!\n");
  fprintf(stderr, " Repairing zmap by filling bitmaps with bit 1 may cause blocks leakage, use with caution!!!\n");
  fprintf(stderr, " Always run \"backup\" first before \"repair\" action!!!\n");
}

// Shared exit for getopt errors and missing required arguments: prints the usage, sets the run's
// error value to 22 and returns -1, as the unknown-name paths below also do.
static int refuse_with_help(task_stat *stat, const char *name) {
  help(name);
  stat->error = 22;
  return -1;
}

int parse_arguments(task_stat *stat, int argc, char **argv) {
  static const struct option long_options[] = {
      {"ioengine", required_argument, nullptr, 'i'},
      {"path", required_argument, nullptr, 'p'},
      {"target", required_argument, nullptr, 't'},
      {"action", required_argument, nullptr, 'a'},
      {"logfile", required_argument, nullptr, 'l'},
      {"option", required_argument, nullptr, 'o'},
      {"help", required_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Falls back to a fixed program name when argv is empty or argv[0] is null, so help and the log
  // line always have a name to print.
  const char *name = argc > 0 && argv[0] ? argv[0] : "zdmfix";
  optind = 1;  // the parser keeps its place between calls; every parse starts afresh
  int c;
  while ((c = getopt_long_only(argc, argv, "i:p:t:a:l:nh", long_options, nullptr)) != -1) {
    switch (c) {
      case 'i': stat->args.ioengine = optarg; break;
      case 'p': stat->args.path = optarg; break;
      case 't': stat->args.target = optarg; break;
      case 'a': stat->args.action = optarg; break;
      case 'l': stat->args.logfile = optarg; break;
      case 'o': stat->args.option = optarg; break;
      // Any option returning a code not listed above, such as '?' for an unknown option or a
      // missing argument, ends the parse with the usage text.
      default: return refuse_with_help(stat, name);
    }
  }
  // Engine, path, target and action are required; option and logfile may be left out.
  if (!stat->args.ioengine || !stat->args.path || !stat->args.target || !stat->args.action)
    return refuse_with_help(stat, name);

  int target = -1;
  for (int i = 0; i < ZDM_TARGET_COUNT; ++i)
    if (strcmp(stat->args.target, g_target_table[i].name) == 0) target = i;
  if (target < 0) {
    printf("Unsupported target: %s", stat->args.target);
    stat->error = 22;
    return -1;
  }
  stat->target = target;

  int action = -1;
  for (int i = 0; i < ZDM_ACTION_COUNT; ++i)
    if (strcmp(stat->args.action, g_action_table[i].name) == 0) action = i;
  if (action < 0) {
    printf("Unsupported action: %s", stat->args.action);
    stat->error = 22;
    return -1;
  }
  stat->action = action;

  // The log target is put in the environment before zdm_logging_init is called, replacing any
  // value already set there; the start line is logged only after both names are known to be valid.
  setenv("ZDM_LOG_TARGET", stat->args.logfile ? stat->args.logfile : ZDMFIX_DEFAULT_LOG, 1);
  zdm_logging_init();
  zdm_log(LOG_LEVEL_INFO, "%s start, target:%s, action:%s, path:%s, option:%s", name, stat->args.target,
          stat->args.action, stat->args.path, stat->args.option ? stat->args.option : "(null)");
  return 0;
}

// Returns 1 with a newly allocated copy of the value in *value for "key=value", which the caller
// must free; returns 0 for a bare "key", or for "key=value" when value is null; returns -1 when
// the key is absent, its value is empty, or the copy fails. Example: "nolock,ino=123" with key
// "ino": the item "nolock" differs, then "ino=123" has '=' at index 3 and gives "123".
int parse_option(const char *option, const char *key, char **value) {
  if (!option || !key) return -1;
  size_t klen = strlen(key);
  const char *item = option;
  for (;;) {
    const char *end = strchr(item, ',');
    if (!end) end = item + strlen(item);
    size_t ilen = static_cast<size_t>(end - item);
    // The match must be the whole item or end in '=', so key "ino" does not take an item such as
    // "inode=5"; the loop moves on to the next item instead.
    if (ilen >= klen && memcmp(item, key, klen) == 0) {
      if (ilen == klen) return 0;  // a bare flag
      if (item[klen] == '=') {
        if (!value) return 0;
        size_t vlen = ilen - klen - 1;
        if (vlen == 0) return -1;
        char *text = strndup(item + klen + 1, vlen);
        if (!text) return -1;
        *value = text;
        return 1;
      }
    }
    if (*end == '\0') return -1;
    item = end + 1;
  }
}

// Returns -17 when the key is missing or has no value, -22 when the text is not wholly a number;
// *val is stored in either of those last cases too.
int parse_option_ulong(const char *option, const char *key, uint64_t *val) {
  char *text = nullptr;
  if (parse_option(option, key, &text) != 1) return -17;
  char *end = nullptr;
  // Base 0 accepts hex with a "0x" prefix and octal with a leading 0, so "0x10" gives 16.
  unsigned long long number = strtoull(text, &end, 0);
  *val = number;
  int rc = 0;
  // ULLONG_MAX is rejected even when it was typed literally, because strtoull also returns it on
  // overflow.
  if (number == ULLONG_MAX || *end != '\0') {
    zdm_print("Invalid %s: %s", key, text);
    rc = -22;
  }
  free(text);
  return rc;
}
