// Stackful coroutines on ucontext, annotated for AddressSanitizer.
#pragma once

typedef void (*coroutine_fn)(void *arg);

struct Coroutine;

// A coroutine that will run fn(arg) on its own stack; null when no memory is left.
Coroutine *coroutine_create(coroutine_fn fn, void *arg);
// Runs the coroutine until it yields or returns. Must not be called from inside a coroutine.
void coroutine_enter(Coroutine *co);
// Suspends the running coroutine; control returns to whoever entered it.
void coroutine_yield(void);
// The running coroutine, or null outside one.
Coroutine *coroutine_self(void);
// True once the coroutine's function has returned.
bool coroutine_finished(const Coroutine *co);
// Releases a coroutine that is not running (finished, or never entered).
void coroutine_destroy(Coroutine *co);
