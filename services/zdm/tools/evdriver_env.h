// The event driver: puts the I/O engines' descriptors on the libev default loop.
#pragma once

#include <ev.h>

#include <cstdint>

#include "zdm/ioengine.h"

struct list_head {
  list_head *next;
  list_head *prev;
};

static inline void INIT_LIST_HEAD(list_head *head) {
  head->next = head;
  head->prev = head;
}

static inline void list_add_tail(list_head *entry, list_head *head) {
  entry->prev = head->prev;
  entry->next = head;
  head->prev->next = entry;
  head->prev = entry;
}

static inline void list_del_init(list_head *entry) {
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  INIT_LIST_HEAD(entry);
}

// One registered descriptor.
struct ev_ctx {
  list_head entry;
  int32_t evfd;
  ev_io watcher;
  void *priv;
  ev_handler_fn handler;
};

int ev_register(void *handle, int evfd, ev_handler_fn handler, void *priv, int poll_in, int poll_out);
int ev_unregister(void *handle, int evfd, int index);
void ev_handler(struct ev_loop *loop, ev_io *watcher, int revents);

// The one table handed to every engine the program opens.
extern const ev_driver evdriver;
