#include "new_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace {
constexpr int kEnding[] = {SIGHUP, SIGINT, SIGTERM};
constexpr size_t kEndingCount = sizeof kEnding / sizeof kEnding[0];

// The file being written, for a signal that ends the run before it has landed. Changed only
// with those signals held, so the handler never sees it half set.
int s_dir = -1;
char s_part[NAME_MAX + 1];
dev_t s_part_dev;
ino_t s_part_ino;
struct sigaction s_before[kEndingCount];
bool s_caught[kEndingCount];

void ending_signal_set(sigset_t *set) {
  sigemptyset(set);
  for (int sig : kEnding) sigaddset(set, sig);
}

// Runs with every ending signal held (sa_mask): a second one, the same or another, waits until
// the file is gone instead of ending the run first. The handler stays in place until then: one
// reset on entry (SA_RESETHAND) would give the default action back before the kernel holds the
// signals, and the same signal sent twice at once (as `timeout` sends it, to the run and then to
// its group) would end the run in that instant, before the file is removed.
void remove_part_and_end(int sig) {
  const int saved = errno;
  struct stat st;
  if (s_part[0] && fstatat(s_dir, s_part, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s_part_dev &&
      st.st_ino == s_part_ino)
    unlinkat(s_dir, s_part, 0);
  // The run ends by the signal, with the status it gives without us, as soon as it is let
  // through: the default action first, then the signal again, still held.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  errno = saved;
}

// Holds the ending signals for its scope.
class ending_signals_held {
 public:
  ending_signals_held() {
    sigset_t set;
    ending_signal_set(&set);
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
  s_dir = f.dir;
  s_part_dev = f.made.st_dev;
  s_part_ino = f.made.st_ino;
  struct sigaction sa {};
  sa.sa_handler = remove_part_and_end;
  ending_signal_set(&sa.sa_mask);
  sa.sa_flags = 0;  // kept until the handler itself puts the default back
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
  s_dir = -1;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file made is still the one at its name.
bool still_made(const zdm_new_file &f) {
  struct stat now {};
  return !f.part.empty() && fstatat(f.dir, f.part.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, f.made);
}

// Whether a file system refused a call for want of the feature, not for this file.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// rename() that never replaces anything at the place. A file system without RENAME_NOREPLACE
// gets a second name instead, which link() never puts over another file, and then loses the
// first. One without hard links either (some network and object-store mounts) gets the rename
// once nothing stands at the name: a file made there between that look and the rename would
// still be replaced, which such a file system gives no way to avoid.
int rename_noreplace(const zdm_new_file &f) {
  const char *from = f.part.c_str(), *to = f.leaf.c_str();
  if (renameat2(f.dir, from, f.dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return -errno;
  if (linkat(f.dir, from, f.dir, to, 0) == 0) {
    unlinkat(f.dir, from, 0);
    return 0;
  }
  if (!unsupported(errno) && errno != EPERM) return -errno;  // EPERM: "no hard links here"
  struct stat there;
  if (fstatat(f.dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) return -EEXIST;
  if (errno != ENOENT) return -errno;
  return renameat(f.dir, from, f.dir, to) == 0 ? 0 : -errno;
}

// ---- the walk to the place ------------------------------------------------------------------

constexpr int kMaxLinks = 40;  // as the kernel: more links than this on one way is a loop

std::string join(const std::string &folder, const std::string &name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string &folder) {
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return folder + "/..";  // a folder known only as "."
  return slash == 0 ? "/" : folder.substr(0, slash);
}

// The names of a path, in order, without empty ones and ".".
std::deque<std::string> names_of(const std::string &path) {
  std::deque<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = end + 1;
  }
  return names;
}

// A path that can only name a folder: "x/", "x/.", "x/..".
bool names_a_folder(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return slash != std::string::npos && (last.empty() || last == "." || last == "..");
}

// Whether a folder is on /proc, whose links lead where the kernel takes them, not where their
// text says.
bool on_proc(int folder) {
  struct statfs fs;
  return fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The kernel's rule for links in shared folders (fs.protected_symlinks), whatever it is set to
// here: a link that stands in a sticky folder writable by others is followed only when it
// belongs to the user who follows it or to the folder's owner.
bool may_follow(int folder, const struct stat &link) {
  struct stat f;
  if (fstat(folder, &f) != 0) return false;
  if ((f.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == f.st_uid || link.st_uid == geteuid();
}

class place_walk {
 public:
  place_walk(zdm_new_file *f, struct stat *st, zdm_new_file_refusal *why) : f_(f), st_(st), why_(why) {}
  ~place_walk() {
    if (dir_ >= 0) close(dir_);
  }
  place_walk(const place_walk &) = delete;
  place_walk &operator=(const place_walk &) = delete;

  bool run() {
    const std::string &name = f_->name;
    if (name.empty()) return refuse(ENOENT);
    if (name[0] == '/') {
      if (!start_at_root()) return refuse(errno);
    } else {
      dir_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_ < 0) return refuse(errno);
      char *cwd = getcwd(nullptr, 0);
      path_ = cwd ? cwd : ".";
      free(cwd);
    }
    todo_ = names_of(name);
    folder_only_ = names_a_folder(name);
    while (!todo_.empty()) {
      std::string next = std::move(todo_.front());
      todo_.pop_front();
      if (!step(next, todo_.empty())) return false;
      if (landed_) return true;
    }
    return land(".");  // the way ends in a folder: the place is that folder
  }

 private:
  bool start_at_root() {
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    move_to(root, "/");
    return true;
  }

  void move_to(int dir, std::string path) {
    if (dir_ >= 0) close(dir_);
    dir_ = dir;
    path_ = std::move(path);
  }

  // Takes one name of the way; `last` when nothing follows it.
  bool step(const std::string &name, bool last) {
    if (name == "..") {
      const int up = openat(dir_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return refuse(errno);
      move_to(up, parent_of(path_));
      return true;
    }
    struct stat at;
    if (fstatat(dir_, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing at the name itself is a new place; a link must lead to something.
      if (errno == ENOENT && last && !following_) return folder_only_ ? refuse(EISDIR) : land_new(name);
      return refuse(errno);
    }
    if (S_ISLNK(at.st_mode)) return follow(name, at, last);
    if (last) {
      if (folder_only_ && !S_ISDIR(at.st_mode)) return refuse(ENOTDIR);
      *st_ = at;
      return land(name);
    }
    if (!S_ISDIR(at.st_mode)) return refuse(ENOTDIR);
    // Never through a link put in its place since it was looked at.
    const int dir = openat(dir_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return refuse(errno);
    move_to(dir, join(path_, name));
    return true;
  }

  bool follow(const std::string &name, const struct stat &link, bool last) {
    if (!may_follow(dir_, link)) {
      why_->kind = zdm_new_file_refusal::FOREIGN_LINK;
      why_->link = join(path_, name);
      return false;
    }
    char text[PATH_MAX];
    const ssize_t n = readlinkat(dir_, name.c_str(), text, sizeof text);
    if (n < 0) return refuse(errno);
    if (static_cast<size_t>(n) == sizeof text) return refuse(ENAMETOOLONG);
    const std::string target(text, n);
    if (last && !following_) {
      following_ = true;  // from here on, whatever fails is the link's
      link_text_ = target;
    }
    if (++links_ > kMaxLinks) return refuse(ELOOP);
    if (on_proc(dir_)) return follow_as_kernel(name, target, last);
    return follow_text(target, last);
  }

  // A link of /proc leads to a process's root or working folder, or to a file it holds, which
  // may lie in another mount namespace, where the same text names something else: it is opened
  // and the walk goes on from what it opens. A file, which no descriptor leads back from to its
  // folder, is reached through the text, which must lead to that very file.
  bool follow_as_kernel(const std::string &name, const std::string &text, bool last) {
    const int to = openat(dir_, name.c_str(), O_PATH | O_CLOEXEC);
    if (to < 0) return refuse(errno);
    struct stat st;
    if (fstat(to, &st) != 0) {
      const int err = errno;
      close(to);
      return refuse(err);
    }
    if (S_ISDIR(st.st_mode)) {
      move_to(to, join(path_, name));
      return true;
    }
    close(to);
    if (!last || folder_only_) return refuse(ENOTDIR);
    must_reach_ = true;
    reached_ = st;
    return follow_text(text, last);
  }

  bool follow_text(const std::string &target, bool last) {
    if (target.empty()) return refuse(ENOENT);
    if (last && names_a_folder(target)) folder_only_ = true;
    if (target[0] == '/' && !start_at_root()) return refuse(errno);
    std::deque<std::string> names = names_of(target);
    todo_.insert(todo_.begin(), names.begin(), names.end());
    return true;
  }

  // A name at which nothing stands yet: it must fit the folder's file system.
  bool land_new(const std::string &name) {
    struct statfs fs;
    if (fstatfs(dir_, &fs) == 0 && fs.f_namelen > 0 && name.size() > static_cast<size_t>(fs.f_namelen))
      return refuse(ENAMETOOLONG);
    memset(st_, 0, sizeof *st_);
    return land(name);
  }

  bool land(const std::string &leaf) {
    if (leaf == "." && fstat(dir_, st_) != 0) return refuse(errno);
    if (must_reach_ && !same_file(*st_, reached_)) {
      why_->kind = zdm_new_file_refusal::NO_FOLDER;
      *st_ = reached_;
      return false;
    }
    f_->dir = dir_;
    dir_ = -1;
    f_->folder = path_;
    f_->leaf = leaf;
    landed_ = true;
    return true;
  }

  bool refuse(int err) {
    why_->kind = following_ ? zdm_new_file_refusal::LINK_NOWHERE : zdm_new_file_refusal::UNREACHABLE;
    why_->err = err;
    why_->link = link_text_;
    return false;
  }

  zdm_new_file *f_;
  struct stat *st_;
  zdm_new_file_refusal *why_;
  int dir_ = -1;            // the folder reached so far
  std::string path_;        // its path, for the messages
  std::deque<std::string> todo_;
  bool folder_only_ = false;  // the way must end in a folder
  bool following_ = false;    // past the link at the name
  std::string link_text_;     // the text of that link
  int links_ = 0;
  bool must_reach_ = false;  // the way must end at `reached_`, what a link of /proc opened
  struct stat reached_ {};
  bool landed_ = false;
};

// Makes "<...>XXXXXX" in `dir` with the X replaced, exclusively (never through a link), as
// mkostemp does, but relative to a held folder. The descriptor, or a negative error number.
int make_unique_at(int dir, std::string *name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr size_t kX = 6;
  const size_t at = name->size() - kX;
  uint64_t mix = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint64_t r;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
      struct timespec ts {};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      r = mix ^ static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    }
    for (size_t i = 0; i < kX; ++i, r /= sizeof kLetters - 1) (*name)[at + i] = kLetters[r % (sizeof kLetters - 1)];
    const int fd = openat(dir, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}
}  // namespace

bool zdm_new_file_place(zdm_new_file *f, struct stat *st, zdm_new_file_refusal *why) {
  memset(st, 0, sizeof *st);
  *why = {};
  place_walk walk(f, st, why);
  return walk.run();
}

std::string zdm_new_file_part_path(const zdm_new_file &f) { return join(f.folder, f.part); }

int zdm_new_file_create(zdm_new_file *f) {
  static constexpr char kSuffix[] = ".incomplete.XXXXXX";
  std::string part = f->leaf;
  const size_t room = NAME_MAX - (sizeof kSuffix - 1);
  if (part.size() > room) part.resize(room);
  part += kSuffix;

  ending_signals_held held;
  const int fd = make_unique_at(f->dir, &part);  // 0600, exclusive: never through a link
  if (fd < 0) return fd;
  if (fstat(fd, &f->made) != 0) {
    const int err = -errno;
    unlinkat(f->dir, part.c_str(), 0);
    close(fd);
    return err;
  }
  f->fd = fd;
  f->part = part;
  watch_part(*f);
  return 0;
}

int zdm_new_file_sync(zdm_new_file *f) { return fsync(f->fd) == 0 ? 0 : -errno; }

namespace {
// Whether the name, walked again by the same rules, still leads to the held folder and the same
// name in it: a folder moved away, or a file system unmounted, since the walk would leave the
// file where its name no longer leads.
bool still_placed(const zdm_new_file &f) {
  zdm_new_file again;
  again.name = f.name;
  struct stat st, held, now;
  zdm_new_file_refusal why;
  if (!zdm_new_file_place(&again, &st, &why)) return false;
  const bool same = again.leaf == f.leaf && fstat(f.dir, &held) == 0 && fstat(again.dir, &now) == 0 &&
                    same_file(held, now);
  close(again.dir);
  return same;
}

// Whether something (a file, a link, anything) stands at the place's name in the held folder.
bool name_taken(const zdm_new_file &f) {
  struct stat st;
  return fstatat(f.dir, f.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}
}  // namespace

int zdm_new_file_rename(zdm_new_file *f, bool replace) {
  // Checked before the rename itself, for the line it gives; the rename without `replace`
  // still never takes a name that is taken in between.
  if (!replace && name_taken(*f)) return -EEXIST;
  if (!still_placed(*f)) return -ESTALE;
  ending_signals_held held;
  // A name that has come to hold another file is not renamed blind.
  if (!still_made(*f)) return -ENOENT;
  int rc;
  if (replace)
    rc = renameat(f->dir, f->part.c_str(), f->dir, f->leaf.c_str()) == 0 ? 0 : -errno;
  else
    rc = rename_noreplace(*f);
  if (rc == 0) {
    f->part.clear();  // it is the file at its place now: nothing of it is removed any more
    unwatch_part();
  }
  return rc;
}

int zdm_new_file_sync_folder(const zdm_new_file &f) {
  // A file system that cannot sync folders (EINVAL) keeps its entries without being asked.
  const int dir = openat(f.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int rc = dir < 0 || (fsync(dir) != 0 && errno != EINVAL) ? -errno : 0;
  if (dir >= 0) close(dir);
  return rc;
}

int zdm_new_file_discard(zdm_new_file *f) {
  int rc = 0;
  {
    ending_signals_held held;
    if (still_made(*f)) rc = unlinkat(f->dir, f->part.c_str(), 0) == 0 ? 1 : -errno;
    f->part.clear();
    unwatch_part();
  }
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
  if (f->dir >= 0) close(f->dir);
  f->dir = -1;
  return rc;
}
