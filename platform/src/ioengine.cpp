// I/O engines on libaio. Each engine owns an aio context and an eventfd that the kernel
// signals when a transfer completes. The eventfd is put on the caller's event loop through
// the ev_driver table; its handler collects the completions and resumes the coroutine that
// waits for each. A submission that fails is completed through the same eventfd, so every
// transfer, good or bad, ends on the loop.
#include "zdm/ioengine.h"

#include <fcntl.h>
#include <libaio.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fault_hook.h"
#include "zdm/coroutine.h"
#include "zdm/zdm_ondisk.h"

namespace {
constexpr int kQueueDepth = 8;

struct io_request {
  struct iocb cb;
  Coroutine *co = nullptr;
  long res = 0;
  bool done = false;
};
}  // namespace

struct ioengine {
  std::string name;
  std::string path;
  int oflag = 0;
  int fd = -1;
  int efd = -1;
  uint64_t base = 0;  // device byte that is the engine's offset 0
  io_context_t ctx = nullptr;
  const ev_driver *drv = nullptr;
  bool registered = false;
  std::vector<io_request *> failed;  // submissions refused, waiting to complete on the loop
};

static ioengine *s_default_engine = nullptr;

static void signal_eventfd(int efd) {
  uint64_t one = 1;
  ssize_t rc;
  do {
    rc = write(efd, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

static int engine_on_event(int fd, int, void *priv, int, int, int) {
  ioengine *e = static_cast<ioengine *>(priv);
  uint64_t count;
  while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }

  std::vector<io_request *> ready;
  ready.swap(e->failed);
  struct io_event events[kQueueDepth];
  struct timespec no_wait {0, 0};
  int n;
  while ((n = io_getevents(e->ctx, 0, kQueueDepth, events, &no_wait)) > 0) {
    for (int i = 0; i < n; ++i) {
      io_request *req = static_cast<io_request *>(events[i].data);
      req->res = static_cast<long>(events[i].res);
      ready.push_back(req);
    }
  }

  // Mark everything first: a resumed coroutine may close this engine before returning here.
  std::vector<Coroutine *> wake;
  for (io_request *req : ready) {
    req->done = true;
    wake.push_back(req->co);
  }
  for (Coroutine *co : wake) {
    if (co && !coroutine_finished(co)) coroutine_enter(co);
  }
  return 0;
}

static int engine_base_for(const char *name, uint64_t *base) {
  if (strcmp(name, "libaio") == 0) {
    *base = 0;
    return 0;
  }
  if (strcmp(name, "pblk") == 0) {
    *base = zdm_layout::kPblkOffset;
    return 0;
  }
  return -EINVAL;
}

static void engine_close(ioengine *e) {
  if (e->registered) e->drv->ev_unregister(e->drv->handle, e->efd, 0);
  if (e->ctx) io_destroy(e->ctx);
  if (e->efd >= 0) close(e->efd);
  if (e->fd >= 0) close(e->fd);
  delete e;
}

static int engine_open(const ev_driver *drv, const char *name, const char *path, int oflag, ioengine **out) {
  *out = nullptr;
  if (!drv || !drv->ev_register || !drv->ev_unregister || !name || !path) return -EINVAL;
  uint64_t base;
  if (engine_base_for(name, &base) < 0) return -EINVAL;

  ioengine *e = new (std::nothrow) ioengine;
  if (!e) return -ENOMEM;
  e->name = name;
  e->path = path;
  e->base = base;
  e->drv = drv;
  e->oflag = oflag | O_DIRECT | O_CLOEXEC;

  // A file the engine creates (a backup) may hold metadata: readable by its owner only.
  e->fd = open(path, e->oflag, 0600);
  if (e->fd < 0) {
    int err = -errno;
    engine_close(e);
    return err;
  }
  struct stat st {};
  if (fstat(e->fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    int err = S_ISDIR(st.st_mode) ? -EISDIR : -ENOTBLK;
    engine_close(e);
    return err;
  }
  e->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (e->efd < 0) {
    int err = -errno;
    engine_close(e);
    return err;
  }
  int rc = io_setup(kQueueDepth, &e->ctx);
  if (rc < 0) {
    e->ctx = nullptr;
    engine_close(e);
    return rc;
  }
  rc = drv->ev_register(drv->handle, e->efd, engine_on_event, e, 1, 0);
  if (rc < 0) {
    engine_close(e);
    return rc;
  }
  e->registered = true;
  *out = e;
  return 0;
}

int ioengine_default_init(const ev_driver *drv, const char *name, const char *path, int mode) {
  if (s_default_engine) return -EBUSY;
  ioengine *e;
  // Only the access mode is taken: the default engine never creates or truncates its device.
  int rc = engine_open(drv, name, path, mode & O_ACCMODE, &e);
  if (rc < 0) return rc;
  s_default_engine = e;
  return 0;
}

ioengine *ioengine_get_default(void) { return s_default_engine; }

void ioengine_default_fini(void) {
  if (s_default_engine) engine_close(s_default_engine);
  s_default_engine = nullptr;
}

ioengine *ioengine_init(const ev_driver *drv, const char *name, const char *path, int oflag) {
  ioengine *e;
  int rc = engine_open(drv, name, path, oflag, &e);
  if (rc < 0) {
    errno = -rc;
    return nullptr;
  }
  return e;
}

void ioengine_fini(ioengine *engine) {
  if (!engine) return;
  assert(engine != s_default_engine && "ioengine_fini: the default engine stays open");
  engine_close(engine);
}

static int engine_transfer(ioengine *e, bool write, void *buf, size_t len, uint64_t offset) {
  if (!e) return -ENODEV;
  Coroutine *self = coroutine_self();
  if (!self) return -EPERM;  // completions resume a coroutine; plain callers would never wake

  size_t done = 0;
  while (done < len) {
    io_request req;
    req.co = self;
    uint64_t pos = e->base + offset + done;
    char *p = static_cast<char *>(buf) + done;
    if (write)
      io_prep_pwrite(&req.cb, e->fd, p, len - done, static_cast<long long>(pos));
    else
      io_prep_pread(&req.cb, e->fd, p, len - done, static_cast<long long>(pos));
    io_set_eventfd(&req.cb, e->efd);
    req.cb.data = &req;

    int rc = fault_hook_check(write, pos, len - done);
    if (rc == 0) {
      struct iocb *cbs[1] = {&req.cb};
      rc = io_submit(e->ctx, 1, cbs);
      rc = rc == 1 ? 0 : (rc < 0 ? rc : -EAGAIN);
    }
    if (rc < 0) {
      req.res = rc;
      e->failed.push_back(&req);
      signal_eventfd(e->efd);
    }
    while (!req.done) coroutine_yield();

    if (req.res < 0) return static_cast<int>(req.res);
    if (req.res == 0) return -EIO;  // end of the device before the whole length
    done += static_cast<size_t>(req.res);
  }
  return 0;
}

int ioengine_co_preadn(ioengine *engine, void *buf, size_t len, uint64_t offset) {
  return engine_transfer(engine, false, buf, len, offset);
}

int ioengine_co_pwriten(ioengine *engine, const void *buf, size_t len, uint64_t offset) {
  return engine_transfer(engine, true, const_cast<void *>(buf), len, offset);
}

int ioengine_truncate(ioengine *engine, uint64_t size) {
  if (!engine) return -ENODEV;
  if (ftruncate(engine->fd, static_cast<off_t>(engine->base + size)) != 0) return -errno;
  return 0;
}

const char *ioengine_get_path(const ioengine *engine) { return engine ? engine->path.c_str() : nullptr; }

int ioengine_get_oflag(const ioengine *engine) { return engine ? engine->oflag : 0; }
