#include "new_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int kEnding[] = {SIGHUP, SIGINT, SIGTERM};
constexpr size_t kEndingCount = sizeof kEnding / sizeof kEnding[0];

// The file being written, for a signal that ends the run before it has landed. Changed only
// with those signals held, so the handler never sees it half set.
char s_part[PATH_MAX];
dev_t s_part_dev;
ino_t s_part_ino;
struct sigaction s_before[kEndingCount];
bool s_caught[kEndingCount];

void remove_part_and_end(int sig) {
  const int saved = errno;
  struct stat st;
  if (s_part[0] && lstat(s_part, &st) == 0 && st.st_dev == s_part_dev && st.st_ino == s_part_ino) unlink(s_part);
  errno = saved;
  // The handler was reset on entry (SA_RESETHAND) and the signal is not held (SA_NODEFER): the
  // run ends by it, with the status that the signal gives without us.
  raise(sig);
}

// Holds the ending signals for its scope.
class ending_signals_held {
 public:
  ending_signals_held() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEnding) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &before_);
  }
  ~ending_signals_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  ending_signals_held(const ending_signals_held &) = delete;
  ending_signals_held &operator=(const ending_signals_held &) = delete;

 private:
  sigset_t before_;
};

// Called with the ending signals held. A signal that the run was started ignoring (SIGHUP under
// nohup, SIGINT in a shell's background job) stays ignored: it does not end the run.
void watch_part(const zdm_new_file &f) {
  assert(!s_part[0] && "one new file at a time");
  memcpy(s_part, f.part.c_str(), f.part.size() + 1);
  s_part_dev = f.made.st_dev;
  s_part_ino = f.made.st_ino;
  struct sigaction sa {};
  sa.sa_handler = remove_part_and_end;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (size_t i = 0; i < kEndingCount; ++i) {
    s_caught[i] = sigaction(kEnding[i], nullptr, &s_before[i]) == 0 && s_before[i].sa_handler == SIG_DFL &&
                  !(s_before[i].sa_flags & SA_SIGINFO) && sigaction(kEnding[i], &sa, nullptr) == 0;
  }
}

// Called with the ending signals held.
void unwatch_part() {
  if (!s_part[0]) return;
  for (size_t i = 0; i < kEndingCount; ++i)
    if (s_caught[i]) sigaction(kEnding[i], &s_before[i], nullptr);
  s_part[0] = '\0';
}

// Whether the file made is still the one at its name.
bool still_made(const zdm_new_file &f) {
  struct stat now {};
  return !f.part.empty() && lstat(f.part.c_str(), &now) == 0 && now.st_dev == f.made.st_dev &&
         now.st_ino == f.made.st_ino;
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// rename() that never replaces anything at `to`. A file system without RENAME_NOREPLACE gets a
// second name instead, which link() never puts over another file, and then loses the first.
int rename_noreplace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -errno;
  if (link(from, to) != 0) return -errno;
  unlink(from);
  return 0;
}
}  // namespace

int zdm_new_file_place(zdm_new_file *f, struct stat *st) {
  memset(st, 0, sizeof *st);
  f->place = f->name;
  struct stat own {};
  if (lstat(f->name.c_str(), &own) != 0) return 0;  // nothing there, or the making will say why not
  if (!S_ISLNK(own.st_mode)) {
    *st = own;
    return 0;
  }
  char *resolved = realpath(f->name.c_str(), nullptr);
  if (!resolved) {
    const int err = -errno;
    char text[PATH_MAX];
    const ssize_t n = readlink(f->name.c_str(), text, sizeof text - 1);
    f->place.assign(text, n > 0 ? n : 0);
    return err;
  }
  f->place = resolved;
  free(resolved);
  if (lstat(f->place.c_str(), st) != 0) memset(st, 0, sizeof *st);
  return 0;
}

int zdm_new_file_create(zdm_new_file *f) {
  const size_t base = f->place.rfind('/') + 1;  // 0 without a folder
  static constexpr char kSuffix[] = ".incomplete.XXXXXX";
  std::string name = f->place.substr(base);
  const size_t room = NAME_MAX - (sizeof kSuffix - 1);
  if (name.size() > room) name.resize(room);
  std::string path = f->place.substr(0, base) + name + kSuffix;
  if (path.size() >= sizeof s_part) return -ENAMETOOLONG;

  ending_signals_held held;
  const int fd = mkostemp(path.data(), O_CLOEXEC);  // 0600, exclusive: never through a link
  if (fd < 0) return -errno;
  if (fstat(fd, &f->made) != 0) {
    const int err = -errno;
    unlink(path.c_str());
    close(fd);
    return err;
  }
  f->fd = fd;
  f->part = path;
  watch_part(*f);
  return 0;
}

int zdm_new_file_sync(zdm_new_file *f) { return fsync(f->fd) == 0 ? 0 : -errno; }

int zdm_new_file_rename(zdm_new_file *f, bool replace) {
  ending_signals_held held;
  // A name that has come to hold another file is not renamed blind.
  if (!still_made(*f)) return -ENOENT;
  const char *from = f->part.c_str(), *to = f->place.c_str();
  const int rc = replace ? (rename(from, to) == 0 ? 0 : -errno) : rename_noreplace(from, to);
  if (rc == 0) {
    f->part.clear();  // it is the file at its place now: nothing of it is removed any more
    unwatch_part();
  }
  return rc;
}

int zdm_new_file_sync_folder(const zdm_new_file &f) {
  // A file system that cannot sync folders (EINVAL) keeps its entries without being asked.
  const int dir = open(folder_of(f.place).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int rc = dir < 0 || (fsync(dir) != 0 && errno != EINVAL) ? -errno : 0;
  if (dir >= 0) close(dir);
  return rc;
}

int zdm_new_file_discard(zdm_new_file *f) {
  int rc = 0;
  {
    ending_signals_held held;
    if (still_made(*f)) rc = unlink(f->part.c_str()) == 0 ? 1 : -errno;
    f->part.clear();
    unwatch_part();
  }
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
  return rc;
}
