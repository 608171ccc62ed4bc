// I/O engines on the kernel's asynchronous I/O: an io_uring, or a libaio context where
// io_uring, or submitting to one, is not allowed. Each engine owns one of them and an
// eventfd that the kernel signals when a transfer completes. The eventfd is put on the
// caller's event loop through the ev_driver table; its handler collects the completions and
// resumes the coroutine that waits for each. A submission that fails is completed through
// the same eventfd, so every transfer, good or bad, ends on the loop. Transfers beyond the
// context's depth wait in the engine and are submitted as earlier ones complete, so a caller
// that keeps many reads in flight never sees the kernel's "try again".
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
#include "uring.h"
#include "zdm/coroutine.h"
#include "zdm/zdm_ondisk.h"

namespace {
constexpr int kQueueDepth = 32;

struct io_request {
  struct iocb cb;           // the libaio form, made at submission
  Coroutine *co = nullptr;  // resumed on completion; null while nobody waits
  long res = 0;
  bool done = false;
  bool write = false;
  void *buf = nullptr;
  size_t len = 0;
  uint64_t pos = 0;  // device byte
};
}  // namespace

// A read started with ioengine_start_read: the request plus what is needed to finish it.
struct ioengine_read {
  io_request req;
  ioengine *engine = nullptr;
  char *buf = nullptr;
  size_t len = 0;
  uint64_t offset = 0;
};

struct ioengine {
  std::string name;
  std::string path;
  int oflag = 0;
  int fd = -1;
  int efd = -1;
  uint64_t base = 0;  // device byte that is the engine's offset 0
  uring_queue ring;            // used when it could be set up,
  io_context_t ctx = nullptr;  // else a libaio context
  const ev_driver *drv = nullptr;
  bool registered = false;
  int in_flight = 0;                 // submitted to the kernel, not yet collected
  std::vector<io_request *> failed;  // submissions refused, waiting to complete on the loop
  std::vector<io_request *> queued;  // waiting for room in the context, oldest first
};

static ioengine *s_default_engine = nullptr;

static void signal_eventfd(int efd) {
  uint64_t one = 1;
  ssize_t rc;
  do {
    rc = write(efd, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

static int aio_submit(ioengine *e, io_request *req) {
  long long pos = static_cast<long long>(req->pos);
  if (req->write)
    io_prep_pwrite(&req->cb, e->fd, req->buf, req->len, pos);
  else
    io_prep_pread(&req->cb, e->fd, req->buf, req->len, pos);
  io_set_eventfd(&req->cb, e->efd);
  req->cb.data = req;
  struct iocb *cbs[1] = {&req->cb};
  int rc = io_submit(e->ctx, 1, cbs);
  return rc == 1 ? 0 : (rc < 0 ? rc : -EAGAIN);
}

// Hands `req` (already prepared) to the kernel, or completes it with the error on the loop.
static void engine_submit(ioengine *e, io_request *req) {
  fault_hook_stop_point();
  fault_hook_trace(req->write, req->pos, req->len);
  int rc = fault_hook_check(req->write, req->pos, req->len);
  if (rc == 0)
    rc = e->ring.is_open() ? e->ring.submit(req->write, e->fd, req->buf, req->len, req->pos, req) : aio_submit(e, req);
  if (rc < 0) {
    req->res = rc;
    e->failed.push_back(req);
    signal_eventfd(e->efd);
    return;
  }
  ++e->in_flight;
}

static void engine_start(ioengine *e, io_request *req) {
  if (e->in_flight < kQueueDepth && e->queued.empty())
    engine_submit(e, req);
  else
    e->queued.push_back(req);
}

static int engine_on_event(int fd, int, void *priv, int, int, int) {
  ioengine *e = static_cast<ioengine *>(priv);
  uint64_t count;
  while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }

  std::vector<io_request *> ready;
  ready.swap(e->failed);
  if (e->ring.is_open()) {
    e->ring.reap([&](void *tag, long res) {
      io_request *req = static_cast<io_request *>(tag);
      req->res = res;
      ready.push_back(req);
      --e->in_flight;
    });
  } else {
    struct io_event events[kQueueDepth];
    struct timespec no_wait {0, 0};
    int n;
    while ((n = io_getevents(e->ctx, 0, kQueueDepth, events, &no_wait)) > 0) {
      e->in_flight -= n;
      for (int i = 0; i < n; ++i) {
        io_request *req = static_cast<io_request *>(events[i].data);
        req->res = static_cast<long>(events[i].res);
        ready.push_back(req);
      }
    }
  }
  // Room was made: submit what waited for it, in order.
  size_t next = 0;
  while (next < e->queued.size() && e->in_flight < kQueueDepth) engine_submit(e, e->queued[next++]);
  e->queued.erase(e->queued.begin(), e->queued.begin() + static_cast<std::ptrdiff_t>(next));

  // Mark everything first: a resumed coroutine may close this engine, or release a request,
  // before returning here.
  std::vector<Coroutine *> wake;
  for (io_request *req : ready) {
    req->done = true;
    if (req->co) wake.push_back(req->co);
  }
  for (Coroutine *co : wake) {
    if (!coroutine_finished(co)) coroutine_enter(co);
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

bool ioengine_is_known(const char *name) {
  uint64_t base;
  return name && engine_base_for(name, &base) == 0;
}

static void engine_close(ioengine *e) {
  if (e->registered) e->drv->ev_unregister(e->drv->handle, e->efd, 0);
  e->ring.close();
  if (e->ctx) io_destroy(e->ctx);
  if (e->efd >= 0) close(e->efd);
  if (e->fd >= 0) close(e->fd);
  delete e;
}

// Opens the file an engine works on: a device, an image file or a backup file. The open
// itself must not wait (a FIFO planted at the path would hold it for ever), so it is made
// non-blocking and the descriptor is made blocking again once it is known to be a regular
// file or a block device. 0 with *fd set, or a negative error number.
static int open_device_file(int dirfd, const char *path, int oflag, int *fd) {
  // A file the engine creates (a backup) may hold metadata: readable by its owner only.
  int f = openat(dirfd, path, oflag | O_NONBLOCK, 0600);
  if (f < 0) return -errno;
  struct stat st {};
  int err = 0;
  if (fstat(f, &st) != 0)
    err = -errno;
  else if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
    err = S_ISDIR(st.st_mode) ? -EISDIR : -ENOTBLK;
  else {
    int flags = fcntl(f, F_GETFL);
    if (flags < 0 || fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) err = -errno;
  }
  if (err < 0) {
    close(f);
    return err;
  }
  *fd = f;
  return 0;
}

static int engine_open(const ev_driver *drv, const char *name, int dirfd, const char *path, int oflag,
                       ioengine **out) {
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

  int rc = open_device_file(dirfd, path, e->oflag, &e->fd);
  if (rc < 0) {
    engine_close(e);
    return rc;
  }
  e->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (e->efd < 0) {
    int err = -errno;
    engine_close(e);
    return err;
  }
  rc = fault_hook_force_aio() ? -ENOSYS : e->ring.open(kQueueDepth, e->efd);
  if (rc < 0) {
    rc = io_setup(kQueueDepth, &e->ctx);
    if (rc < 0) {
      e->ctx = nullptr;
      engine_close(e);
      return rc;
    }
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
  int rc = engine_open(drv, name, AT_FDCWD, path, mode & O_ACCMODE, &e);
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
  return ioengine_initat(drv, name, AT_FDCWD, path, oflag);
}

ioengine *ioengine_initat(const ev_driver *drv, const char *name, int dirfd, const char *path, int oflag) {
  ioengine *e;
  int rc = engine_open(drv, name, dirfd, path, oflag, &e);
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

static void prepare(ioengine *e, io_request *req, bool write, void *buf, size_t len, uint64_t offset) {
  req->write = write;
  req->buf = buf;
  req->len = len;
  req->pos = e->base + offset;
}

// Suspends the running coroutine until `req` has completed.
static void wait_for(io_request *req) {
  if (req->done) return;
  req->co = coroutine_self();
  while (!req->done) coroutine_yield();
  req->co = nullptr;
}

static int engine_transfer(ioengine *e, bool write, void *buf, size_t len, uint64_t offset) {
  if (!e) return -ENODEV;
  if (!coroutine_self()) return -EPERM;  // completions resume a coroutine; plain callers would never wake

  size_t done = 0;
  while (done < len) {
    io_request req;
    prepare(e, &req, write, static_cast<char *>(buf) + done, len - done, offset + done);
    engine_start(e, &req);
    wait_for(&req);

    if (req.res < 0) return static_cast<int>(req.res);
    if (req.res == 0) return -EIO;  // end of the device before the whole length
    done += static_cast<size_t>(req.res);
  }
  return 0;
}

ioengine_read *ioengine_start_read(ioengine *engine, void *buf, size_t len, uint64_t offset) {
  if (!engine) return nullptr;
  ioengine_read *r = new (std::nothrow) ioengine_read;
  if (!r) return nullptr;
  r->engine = engine;
  r->buf = static_cast<char *>(buf);
  r->len = len;
  r->offset = offset;
  prepare(engine, &r->req, false, buf, len, offset);
  engine_start(engine, &r->req);
  return r;
}

int ioengine_co_wait_read(ioengine_read *r) {
  if (!r) return -EINVAL;
  if (!coroutine_self()) return -EPERM;
  wait_for(&r->req);
  long res = r->req.res;
  int rc = 0;
  if (res < 0)
    rc = static_cast<int>(res);
  else if (res == 0 && r->len > 0)
    rc = -EIO;  // end of the device
  else if (static_cast<size_t>(res) < r->len)  // a short read: the rest as one more transfer
    rc = engine_transfer(r->engine, false, r->buf + res, r->len - static_cast<size_t>(res),
                         r->offset + static_cast<uint64_t>(res));
  delete r;
  return rc;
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
