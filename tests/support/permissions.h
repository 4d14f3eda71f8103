#pragma once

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

}  // namespace drovik::testing
