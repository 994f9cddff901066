#pragma once
// This process's id for checks on hot paths: getpid() is a system call (some 600 ns in
// a virtual machine), too dear for a test on every write.

#include <sys/types.h>

namespace ruzorira {

// getpid(), read once and again in each child forked after the first call.
pid_t this_process_id();

}  // namespace ruzorira
