// Stackful coroutines on ucontext. Each coroutine gets an mmap'ed stack with a guard
// page below it. Under AddressSanitizer every switch is announced with the fiber
// annotations so that the sanitizer tracks which stack is live.
#include "zdm/coroutine.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZDM_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZDM_ASAN_FIBERS 1
#endif
#endif

#ifdef ZDM_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace {
constexpr size_t kStackSize = 1024 * 1024;  // printf and friends run on it, sanitizers enlarge frames

void switch_start(void **fake_stack_save, const void *bottom, size_t size) {
#ifdef ZDM_ASAN_FIBERS
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
  (void)fake_stack_save, (void)bottom, (void)size;
#endif
}

void switch_finish(void *fake_stack_save, const void **bottom_old, size_t *size_old) {
#ifdef ZDM_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#else
  (void)fake_stack_save, (void)bottom_old, (void)size_old;
#endif
}
}  // namespace

struct Coroutine {
  ucontext_t ctx;
  ucontext_t caller;
  coroutine_fn fn = nullptr;
  void *arg = nullptr;
  void *mapping = nullptr;  // guard page + stack
  size_t mapping_size = 0;
  bool started = false;
  bool finished = false;
  bool running = false;
  // The stack of whoever entered us, for the sanitizer's bookkeeping on the way back.
  const void *caller_bottom = nullptr;
  size_t caller_size = 0;
};

static thread_local Coroutine *s_current = nullptr;

static void coroutine_trampoline() {
  Coroutine *co = s_current;
  switch_finish(nullptr, &co->caller_bottom, &co->caller_size);
  co->fn(co->arg);
  co->finished = true;
  // Leaving for good: a null save slot lets the sanitizer drop this stack's fake frames.
  switch_start(nullptr, co->caller_bottom, co->caller_size);
  setcontext(&co->caller);
  abort();  // not reached
}

Coroutine *coroutine_create(coroutine_fn fn, void *arg) {
  if (!fn) return nullptr;
  Coroutine *co = new (std::nothrow) Coroutine;
  if (!co) return nullptr;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  co->mapping_size = kStackSize + page;
  co->mapping = mmap(nullptr, co->mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
  if (co->mapping == MAP_FAILED) {
    delete co;
    return nullptr;
  }
  mprotect(co->mapping, page, PROT_NONE);  // overflow faults instead of corrupting memory
  if (getcontext(&co->ctx) != 0) {
    munmap(co->mapping, co->mapping_size);
    delete co;
    return nullptr;
  }
  co->ctx.uc_stack.ss_sp = static_cast<char *>(co->mapping) + page;
  co->ctx.uc_stack.ss_size = kStackSize;
  co->ctx.uc_link = nullptr;
  makecontext(&co->ctx, coroutine_trampoline, 0);
  co->fn = fn;
  co->arg = arg;
  return co;
}

void coroutine_enter(Coroutine *co) {
  assert(co && "coroutine_enter: null coroutine");
  assert(!s_current && "coroutine_enter: nested coroutines are not supported");
  if (co->finished || co->running) return;
  co->running = true;
  s_current = co;
  void *fake_stack = nullptr;
  switch_start(&fake_stack, co->ctx.uc_stack.ss_sp, co->ctx.uc_stack.ss_size);
  co->started = true;
  swapcontext(&co->caller, &co->ctx);
  switch_finish(fake_stack, nullptr, nullptr);
  s_current = nullptr;
  co->running = false;
}

void coroutine_yield(void) {
  Coroutine *co = s_current;
  assert(co && "coroutine_yield: not inside a coroutine");
  void *fake_stack = nullptr;
  switch_start(&fake_stack, co->caller_bottom, co->caller_size);
  swapcontext(&co->ctx, &co->caller);
  switch_finish(fake_stack, &co->caller_bottom, &co->caller_size);
}

Coroutine *coroutine_self(void) { return s_current; }

bool coroutine_finished(const Coroutine *co) { return co && co->finished; }

void coroutine_destroy(Coroutine *co) {
  if (!co) return;
  assert(!co->running && "coroutine_destroy: coroutine is running");
  munmap(co->mapping, co->mapping_size);
  delete co;
}
