// In test builds (ZDM_FAULT_HOOK), the variable ZDMFIX_TEST_FAULTS lists device byte ranges
// that fail with EIO, as comma-separated items "r:<offset>:<length>", "w:..." or "rw:...".
// Numbers take a 0x prefix. ZDMFIX_TEST_IO_TRACE names a file to which every transfer is
// appended as a line "r|w <device byte> <length>". ZDMFIX_TEST_AIO, when set, makes the engines use libaio where they
// would use io_uring. ZDMFIX_TEST_URING_ENTER, an error number, makes every io_uring_enter
// fail with it, while rings can still be set up. ZDMFIX_TEST_URING_MISSING plays a kernel whose
// io_uring lacks operations, as comma-separated words: "probe" (no list of supported operations
// and no read or write operation, as before Linux 5.6), "read", "write" (the list lacks that
// operation). A ring then fails each submission of a missing operation with EINVAL, as such
// kernels do. ZDMFIX_TEST_STOP_AT, a number n, stops the process (SIGSTOP) just before its n-th
// transfer, counted from 1 over every engine, so that a test can act on a run at a known point
// of its work. Other builds compile empty checks.
#include "fault_hook.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef ZDM_FAULT_HOOK
namespace {
struct FaultRange {
  bool on_read;
  bool on_write;
  uint64_t start;
  uint64_t len;
};

// The comma-separated items of a variable's text, empty ones included.
std::vector<std::string> items_of(const char *text) {
  std::vector<std::string> out;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::vector<FaultRange> parse_faults(const char *text) {
  std::vector<FaultRange> out;
  for (const std::string &item : items_of(text)) {
    size_t c1 = item.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string kind = item.substr(0, c1);
    FaultRange r{kind.find('r') != std::string::npos, kind.find('w') != std::string::npos,
                 strtoull(item.c_str() + c1 + 1, nullptr, 0), strtoull(item.c_str() + c2 + 1, nullptr, 0)};
    out.push_back(r);
  }
  return out;
}
}  // namespace

int fault_hook_check(bool write, uint64_t pos, size_t len) {
  const char *text = getenv("ZDMFIX_TEST_FAULTS");
  if (!text || !*text) return 0;
  for (const FaultRange &r : parse_faults(text)) {
    if (write ? !r.on_write : !r.on_read) continue;
    if (pos < r.start + r.len && r.start < pos + len) return -EIO;
  }
  return 0;
}

void fault_hook_trace(bool write, uint64_t pos, size_t len) {
  const char *path = getenv("ZDMFIX_TEST_IO_TRACE");
  if (!path || !*path) return;
  FILE *f = fopen(path, "ae");
  if (!f) return;
  fprintf(f, "%c %llu %zu\n", write ? 'w' : 'r', static_cast<unsigned long long>(pos), len);
  fclose(f);
}

void fault_hook_stop_point() {
  static unsigned long transfers = 0;
  const char *text = getenv("ZDMFIX_TEST_STOP_AT");
  if (!text || !*text) return;
  if (++transfers == strtoul(text, nullptr, 0)) raise(SIGSTOP);
}

bool fault_hook_force_aio() {
  const char *text = getenv("ZDMFIX_TEST_AIO");
  return text && *text;
}

int fault_hook_uring_enter() {
  const char *text = getenv("ZDMFIX_TEST_URING_ENTER");
  if (!text || !*text) return 0;
  long err = strtol(text, nullptr, 0);
  return err > 0 ? static_cast<int>(-err) : 0;
}

unsigned fault_hook_uring_missing() {
  const char *text = getenv("ZDMFIX_TEST_URING_MISSING");
  if (!text || !*text) return 0;
  unsigned missing = 0;
  for (const std::string &word : items_of(text)) {
    if (word == "probe")
      missing |= kUringMissingProbe | kUringMissingRead | kUringMissingWrite;
    else if (word == "read")
      missing |= kUringMissingRead;
    else if (word == "write")
      missing |= kUringMissingWrite;
  }
  return missing;
}
#else
int fault_hook_check(bool, uint64_t, size_t) { return 0; }
void fault_hook_trace(bool, uint64_t, size_t) {}
void fault_hook_stop_point() {}
bool fault_hook_force_aio() { return false; }
int fault_hook_uring_enter() { return 0; }
unsigned fault_hook_uring_missing() { return 0; }
#endif
