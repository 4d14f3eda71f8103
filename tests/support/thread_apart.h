#pragma once

#include <functional>

namespace drovik::testing {

/// Runs `work` on a thread of its own once `set_up` has changed that thread (its credentials,
/// its capabilities, its mounts) and answered true; nothing else of the process sees the
/// change. An exception from `work` reaches the caller. Returns what `set_up` answered: false,
/// with `work` not run, when the change could not be made here and the test should skip.
bool run_on_thread_apart(const std::function<bool()>& set_up, const std::function<void()>& work);

}  // namespace drovik::testing
