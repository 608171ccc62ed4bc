// I/O engines opened by name over a path, with completions delivered on an event loop.
//
// Engines: "libaio" (asynchronous direct I/O on the path) and "pblk" (the same, but the
// path's byte 0x13000000 is the engine's offset 0). An engine puts one eventfd on the
// caller's event loop through the ev_driver table and resumes the waiting coroutine from
// there; transfers therefore run only inside a coroutine (see coroutine.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Called by the event loop for a registered descriptor. `index` is always 0.
typedef int (*ev_handler_fn)(int fd, int index, void *priv, int readable, int writable, int error);

// What the caller gives every engine so it can put its descriptors on the loop.
struct ev_driver {
  int (*ev_register)(void *handle, int evfd, ev_handler_fn handler, void *priv, int poll_in, int poll_out);
  int (*ev_unregister)(void *handle, int evfd, int index);
  void *handle;
  void *priv;
};

struct ioengine;

// True for the names of the engines above.
bool ioengine_is_known(const char *name);

// Opens the process-wide default engine. `mode` is the access mode only (O_RDONLY or O_RDWR);
// the engine adds direct I/O and close-on-exec and never creates the path.
// Returns 0, or a negative error number.
int ioengine_default_init(const ev_driver *drv, const char *name, const char *path, int mode);
ioengine *ioengine_get_default(void);
// Closes the default engine (for tests and tools that open several devices in one process).
void ioengine_default_fini(void);

// Opens a further engine with the given open flags (O_CREAT, O_EXCL and O_NOFOLLOW are
// honoured; a created file gets mode 0600). Returns null on failure, with errno set.
ioengine *ioengine_init(const ev_driver *drv, const char *name, const char *path, int oflag);
// The same, with a relative `path` taken from the folder `dirfd` (as openat takes it), so that
// a caller holding a folder open reaches a file in it without a path through /proc.
ioengine *ioengine_initat(const ev_driver *drv, const char *name, int dirfd, const char *path, int oflag);
void ioengine_fini(ioengine *engine);

// Whole-length transfers; suspend the calling coroutine until done.
// 0 on success, negative error number otherwise (-EIO at the end of the device).
int ioengine_co_preadn(ioengine *engine, void *buf, size_t len, uint64_t offset);
int ioengine_co_pwriten(ioengine *engine, const void *buf, size_t len, uint64_t offset);

// Reads that overlap: a coroutine starts several and then waits for each, so that the
// device works on the next while the caller looks at the first. The buffer must stay
// untouched until the read has been waited for.
struct ioengine_read;
// Starts reading `len` bytes at `offset` into `buf` and returns at once; null when no memory
// is left (nothing was started then). Every read started must be waited for exactly once.
ioengine_read *ioengine_start_read(ioengine *engine, void *buf, size_t len, uint64_t offset);
// Suspends the calling coroutine until the read has completed, then releases it. 0 when the
// whole length was read, otherwise a negative error number, as ioengine_co_preadn gives.
int ioengine_co_wait_read(ioengine_read *read);

int ioengine_truncate(ioengine *engine, uint64_t size);
const char *ioengine_get_path(const ioengine *engine);
int ioengine_get_oflag(const ioengine *engine);
