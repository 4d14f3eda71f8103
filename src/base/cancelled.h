#pragma once

// The one family of cancellations: work that ended because it was asked to stop, never
// because it failed.
//
// Deliberately no std::exception: a `catch (const std::exception&)` that reports failures
// lets every cancellation pass. Code that expects a stop catches Cancelled (or one of its
// kinds) and says so; a `catch (...)` that reports must rethrow Cancelled first.

namespace drovik {

struct Cancelled {
  virtual ~Cancelled() = default;
  virtual const char* what() const noexcept = 0;
};

/// Raised in a task that waits for input when the application ends before the user answers.
struct InputCancelled : Cancelled {
  const char* what() const noexcept override { return "input cancelled: the application is closing"; }
};

/// Raised where work stops because the user or the owner asked it to (a stop token).
struct OperationCancelled : Cancelled {
  const char* what() const noexcept override { return "the operation was cancelled"; }
};

}  // namespace drovik
