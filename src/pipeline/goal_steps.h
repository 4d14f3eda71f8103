#pragma once

// The goal pipeline's steps as the application runs them: the initialisation, the scan, the
// summary refresh, the ignore-list planner, the four LLM steps, the change-set writer and the
// goal usage events.

#include "pipeline/task_pipeline.h"

namespace drovik {

PipelineSteps real_pipeline_steps();

}  // namespace drovik
