// How zdmfix makes a file: written beside the place it is meant for, under a name that is
// plainly not it, synced, and only then renamed into place, so that the place holds either what
// was there before or the whole new file.
//
// The way to the place is walked one name at a time, and the folder it lands in is held open:
// every later step goes through that folder (openat and its kin, so that no step needs /proc),
// and nothing moved on the way afterwards can lead the file elsewhere. A link on the way is
// followed to what it names (the link itself is never replaced), but a link in a shared folder
// (sticky, writable by others) only when it belongs to the user running the program or to the
// folder's owner, whatever the kernel is set to: a run by root is never led by a link that
// another user planted in /tmp. A link of /proc (a process's root, working folder or open file)
// is followed as the kernel follows it, by opening it: its text names the place as that process
// sees it, which may lie in another mount namespace.
//
// A run ended by SIGHUP, SIGINT or SIGTERM removes the file it had not finished before it ends by
// that signal; its handler stays in place until then and holds the ending signals while it runs,
// so that a second one, even one sent at once with the first, cannot cut the removal short.
#pragma once

#include <sys/stat.h>

#include <string>

struct zdm_new_file {
  std::string name;     // the name it was asked for, as given: what messages show
  int dir = -1;         // the folder it lands in, held open from the walk on
  std::string folder;   // that folder's path as it was walked, for messages
  std::string leaf;     // its name in `dir`
  std::string part;     // the file being written, in `dir`; empty once it has landed or gone
  struct stat made {};  // tells `part` from a file put at its name since
  int fd = -1;          // `part`, open since it was made: it is synced through this
};

// Why a place could not be found for a file.
struct zdm_new_file_refusal {
  enum { NONE, UNREACHABLE, LINK_NOWHERE, FOREIGN_LINK, NO_FOLDER } kind = NONE;
  int err = 0;       // the system's reason (a positive error number): UNREACHABLE, LINK_NOWHERE
  std::string link;  // LINK_NOWHERE: the text of the link at the name; FOREIGN_LINK: that link's path
};

// Walks to the place of a file made at `f->name`: the folder is held in `f->dir`, the name in it
// in `f->leaf`, and the status of what stands there now goes into `st` (st_mode 0 when nothing
// does). A link at the name is followed to what it names, which must exist. Returns false with
// the reason in `why`:
//  - UNREACHABLE: the folder cannot be reached, or the name is too long for it (what opening the
//    file there would have said);
//  - LINK_NOWHERE: the name is a link that cannot be followed to anything (it leads nowhere, or
//    round in a loop);
//  - FOREIGN_LINK: a link on the way stands in a shared folder and belongs neither to the user
//    running the program nor to the folder's owner;
//  - NO_FOLDER: the name is a link of /proc to something that is not a folder, and whose folder
//    cannot be reached (its text leads elsewhere: into another mount namespace, or to a file
//    deleted since). `st` holds what it leads to.
bool zdm_new_file_place(zdm_new_file *f, struct stat *st, zdm_new_file_refusal *why);

// The path of the file being written, for messages.
std::string zdm_new_file_part_path(const zdm_new_file &f);

// Makes the file beside the place ("<name>.incomplete.XXXXXX", the name shortened to fit),
// empty, owner-readable only, exclusively. 0, or a negative error number.
int zdm_new_file_create(zdm_new_file *f);

// Puts the written file on stable storage. 0, or a negative error number.
int zdm_new_file_sync(zdm_new_file *f);

// Renames the file into place. Unless `replace`, never over anything that has come to stand
// there: -EEXIST then. Never where `f->name`, walked again by the same rules, no longer leads
// (its folder moved away or unmounted since the walk): -ESTALE then. 0, or a negative error
// number, the file still beside its place.
int zdm_new_file_rename(zdm_new_file *f, bool replace);

// Syncs the folder of the place, which holds the new name. 0, or a negative error number.
int zdm_new_file_sync_folder(const zdm_new_file &f);

// Removes the file unless it has landed (or its name has come to hold another file), and
// closes it and the folder. 1 when it was removed, 0 when there was nothing to remove, or the
// negative error number of a removal that failed.
int zdm_new_file_discard(zdm_new_file *f);
