#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace drovik::testing {

/// Drops, in the calling thread only (and the threads it starts from then on), the two
/// capabilities that let root read and write any file whatever its mode, so that tests run
/// as root see modes count. False when the capabilities could not be changed.
bool drop_permission_override();

/// Runs `work` on a thread of its own without those capabilities, once opening `locked` with
/// `open_flags` has been refused there; an exception from `work` reaches the caller. False,
/// with `work` not run, when file modes are not enforced for this process: the test skips.
bool run_without_permission_override(const std::filesystem::path& locked, int open_flags,
                                     const std::function<void()>& work);

/// Runs `work` on a thread of its own as the plain user `uid` of group `gid`: no other groups,
/// no capabilities, as drovik runs for a user who is not root. An exception from `work`
/// reaches the caller. False, with `work` not run, when the process may not take on another
/// user id (only root may): the test skips.
bool run_as_plain_user(uid_t uid, gid_t gid, const std::function<void()>& work);

}  // namespace drovik::testing
