// The guardian of child processes.
//
// A process forked once, at the first start of a child. It holds one end of a socket
// pair; the application holds the other end, close-on-exec, and nothing else does.
// Each child, between fork and exec, sends its own pid (which is also its process
// group id) to the guardian; the application sends the negated pid once the child
// has exited and its group has been emptied, just before it reaps the child. When
// the application ends in any way, the kernel closes its end, the guardian reads
// end-of-stream and kills every group it still holds.
//
// Because each child holds a copy of the application's end until its exec, the
// guardian cannot see end-of-stream before a starting child has announced itself:
// a child started just before the application died is killed all the same.
#pragma once

#include <sys/types.h>

namespace quorvel {

// The application's end of the guardian's socket, or -1 when the guardian could not be
// started. The first call starts it; while it cannot be started, every call tries again
// (one warning line for the first failure).
int guardianFD();

// Tells the guardian behind `fd` that `pid` leads a new process group. Safe between
// fork and exec.
void guardGroup(int fd, pid_t pid);

// Tells the guardian behind `fd` that the group of `pid` is empty and the child about
// to be reaped.
void releaseGroup(int fd, pid_t pid);

// Closes every descriptor from `lowest` up. Safe between fork and exec (the guardian
// and each child use it before they go on).
void closeFrom(int lowest);

}  // namespace quorvel
