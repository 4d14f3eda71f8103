#pragma once

// The goal pipeline's steps as the application runs them: the initialisation, the scan, the
// summary refresh, the ignore-list planner, the four LLM steps, the change-set writer and the
// goal usage events.

#include <stop_token>
#include <thread>

#include "pipeline/task_pipeline.h"

namespace drovik {

/// `stop` ends the summary refresh and the ignore-list planner at once, requests under way
/// included (they then raise OperationCancelled).
PipelineSteps real_pipeline_steps(std::stop_token stop = {});

/// Requests `stop` once `app` begins to close, so a step that is waiting on the network ends
/// with it. Watches from a thread of its own until destroyed.
class StopWhenClosing {
 public:
  StopWhenClosing(const App& app, std::stop_source stop);

 private:
  std::jthread watcher_;
};

}  // namespace drovik
