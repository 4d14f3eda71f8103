#pragma once

// The shared helpers under one name, for callers that want several of them. Each topic has a
// header and a library of its own; include and link the one you need.
#include "base/api_key.h"
#include "base/command_parser.h"
#include "base/digest.h"
#include "base/json_values.h"
#include "base/last_goal.h"
#include "base/mime.h"
#include "base/patterns.h"
#include "base/pricing.h"
#include "base/project_config.h"
#include "base/read_file.h"
#include "base/selections.h"
#include "base/tree.h"
#include "base/yaml.h"
