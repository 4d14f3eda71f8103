#pragma once

// The goal pipeline's steps as the application runs them: the initialisation, the scan, the
// summary refresh, the ignore-list planner, the four LLM steps, the change-set writer and the
// goal usage events.

#include "pipeline/task_pipeline.h"

namespace drovik {

/// The real steps. Each one that can wait (the summary refresh, the ignore-list planner, the
/// four LLM steps, the writer between files) takes the application's stop token, so Ctrl+Q
/// ends it at once, a request under way included, with OperationCancelled.
PipelineSteps real_pipeline_steps();

}  // namespace drovik
