// Transitional: every header of the core's configuration, log and run state in one
// include, for code not yet moved to the headers it uses. Include the headers
// themselves; this file goes once nothing includes it.
#pragma once

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/host_budget.h"
#include "core/log.h"
#include "core/pending.h"
#include "core/run_state.h"
#include "core/sharded_set.h"
#include "core/stats.h"
#include "core/tasks.h"
