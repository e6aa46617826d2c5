// Opening a name that the board gave: from the working folder or confined beneath a
// folder, never through the kernel's magic links (/proc/*/fd/*, /dev/stdin, ...) and never
// into this process's own entries of /proc, however the name is spelt.
#pragma once

#include <sys/types.h>

// Where a name starts: the working folder (folder AT_FDCWD), or beneath a folder's
// descriptor, out of which no absolute name, `..` or symbolic link may lead.
struct NameRoot {
  int folder;
  bool beneath;
};

// Opens name with open(2) flags and mode, by the kernel's own resolution where it offers
// one, otherwise by openByWalk. Gives a close-on-exec descriptor, or -1 with errno set;
// a name that ends in this process's own /proc entries gives -1 (EACCES).
int openResolved(NameRoot root, const char* name, int flags, mode_t mode);

// The resolution for kernels without openat2: one component at a time, following symbolic
// links itself, none of those inside /proc (where the magic links live). Gives a
// close-on-exec descriptor, or -1 with errno set; makes no /proc check of what it opened.
int openByWalk(NameRoot root, const char* name, int flags, mode_t mode);

// True when the open descriptor is one of this process's own /proc entries or lies inside
// one (/proc/PID/..., /proc/TID/..., /proc/PID/task/TID/...), judged by the process whose
// entry it is rather than by its name; also true when that cannot be told.
bool isOwnProcessEntry(int descriptor);
