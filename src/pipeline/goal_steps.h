#pragma once

// The goal pipeline's steps as the application runs them: the initialisation, the scan, the
// summary refresh, the ignore-list planner, the four LLM steps, the change-set writer and the
// goal usage events; and the initialisation's own services, which "/init" shares.

#include "init/repo_bootstrap.h"
#include "pipeline/task_pipeline.h"

namespace drovik {

/// The real steps. Each one that can wait (the summary refresh, the ignore-list planner, the
/// four LLM steps, the writer between files) takes the application's stop token, so Ctrl+Q
/// ends it at once, a request under way included, with OperationCancelled.
PipelineSteps real_pipeline_steps();

/// The initialisation's real services, for "/init" and for a goal in a project not initialised
/// yet: the scan (tree_scan), the summary refresh (source_digests) and the init usage events.
BootstrapServices real_bootstrap_services();

}  // namespace drovik
