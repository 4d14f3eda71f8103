#pragma once

#include <functional>

namespace drovik::testing {

/// Runs `work` on a thread of its own that sees an empty /proc, as a process does in a
/// container or a chroot without one: the thread gets a mount namespace of its own, detached
/// from the machine's (nothing it mounts reaches anyone else), with an empty file system over
/// /proc. The thread keeps its own copy of the umask from then on: set it inside `work`. An
/// exception from `work` reaches the caller. False, with `work` not run, when the process may
/// not make mount namespaces (it needs CAP_SYS_ADMIN): the test skips.
bool run_without_proc(const std::function<void()>& work);

}  // namespace drovik::testing
