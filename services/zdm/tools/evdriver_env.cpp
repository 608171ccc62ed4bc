#include "evdriver_env.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>

// Registered descriptors in order of registration.
static list_head s_evctx_list = {&s_evctx_list, &s_evctx_list};

const ev_driver evdriver = {ev_register, ev_unregister, nullptr, nullptr};

void ev_handler(struct ev_loop *, ev_io *watcher, int revents) {
  ev_ctx *ctx = reinterpret_cast<ev_ctx *>(reinterpret_cast<char *>(watcher) - offsetof(ev_ctx, watcher));
  ctx->handler(ctx->evfd, 0, ctx->priv, (revents & EV_READ) != 0, (revents & EV_WRITE) != 0,
               (revents & EV_ERROR) != 0);
}

int ev_register(void *, int evfd, ev_handler_fn handler, void *priv, int poll_in, int poll_out) {
  assert(evfd >= 0 && "ev_register: bad descriptor");
  assert(handler && "ev_register: no handler");
  ev_ctx *ctx = static_cast<ev_ctx *>(calloc(1, sizeof(ev_ctx)));
  if (!ctx) return -12;
  ctx->evfd = evfd;
  ctx->priv = priv;
  ctx->handler = handler;
  int events = (poll_in ? EV_READ : 0) | (poll_out ? EV_WRITE : 0);
  ev_io_init(&ctx->watcher, ev_handler, evfd, events);
  ev_io_start(ev_default_loop(0), &ctx->watcher);
  list_add_tail(&ctx->entry, &s_evctx_list);
  return 0;
}

int ev_unregister(void *, int evfd, int) {
  assert(evfd >= 0 && "ev_unregister: bad descriptor");
  for (list_head *pos = s_evctx_list.next; pos != &s_evctx_list; pos = pos->next) {
    ev_ctx *ctx = reinterpret_cast<ev_ctx *>(reinterpret_cast<char *>(pos) - offsetof(ev_ctx, entry));
    if (ctx->evfd != evfd) continue;
    list_del_init(&ctx->entry);
    ev_io_stop(ev_default_loop(0), &ctx->watcher);
    free(ctx);
    return 0;
  }
  return -1;
}
