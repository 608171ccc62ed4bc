// How zdmfix makes a file: written beside the place it is meant for, under a name that is
// plainly not it, synced, and only then renamed into place, so that the place holds either what
// was there before or the whole new file. A link at the name is followed to what it names; the
// link itself is never replaced. A run ended by SIGHUP, SIGINT or SIGTERM removes the file it
// had not finished before it ends by that signal.
#pragma once

#include <sys/stat.h>

#include <string>

struct zdm_new_file {
  std::string name;   // the name it was asked for, as given: what messages show
  std::string place;  // where it lands: `name`, or what a link at `name` leads to
  std::string part;   // the file being written, beside `place`; empty once it has landed or gone
  struct stat made {};  // tells `part` from a file put at its name since
  int fd = -1;          // `part`, open since it was made: it is synced through this
};

// Where a file made at `f->name` lands, into `f->place`, with the status of what is there now
// into `st` (st_mode 0 when nothing is). 0, or, when `f->name` is a link that cannot be followed
// to anything (it leads nowhere, or round in a loop), a negative error number with the link's
// own text in `f->place`.
int zdm_new_file_place(zdm_new_file *f, struct stat *st);

// Makes the file beside `f->place` ("<name>.incomplete.XXXXXX", the name shortened to fit),
// empty, owner-readable only, exclusively. 0, or a negative error number.
int zdm_new_file_create(zdm_new_file *f);

// Puts the written file on stable storage. 0, or a negative error number.
int zdm_new_file_sync(zdm_new_file *f);

// Renames the file into place. Unless `replace`, never over anything that has come to stand
// there: -EEXIST then. 0, or a negative error number, the file still beside its place.
int zdm_new_file_rename(zdm_new_file *f, bool replace);

// Syncs the folder of the place, which holds the new name. 0, or a negative error number.
int zdm_new_file_sync_folder(const zdm_new_file &f);

// Removes the file unless it has landed (or its name has come to hold another file), and
// closes it. 1 when it was removed, 0 when there was nothing to remove, or the negative error
// number of a removal that failed.
int zdm_new_file_discard(zdm_new_file *f);
