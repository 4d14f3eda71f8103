#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace drovik {

/// What a finished child process left behind.
struct ChildResult {
  int exit_status = 0;  // the exit code, or 128 + the signal number when a signal ended it
  bool killed_by_signal = false;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
};

/// Runs `argv[0]` (looked up on PATH) with the given arguments directly, without a shell:
/// each argument reaches the program exactly as given. Standard input is /dev/null; standard
/// output and standard error are captured whole. Blocks until the program ends, or until
/// `stop` is requested: the program is then killed and reaped before the call throws
/// OperationCancelled (base/cancelled.h), and a stop requested before the call starts nothing.
/// Throws std::system_error when the program cannot be started (its code is ENOENT when the
/// program is not found) or when waiting for it fails.
ChildResult run_child(const std::vector<std::string>& argv, std::stop_token stop = {});

}  // namespace drovik
