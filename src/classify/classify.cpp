/*
 * Takes jobs off aiQueue forever; each job's guard on aiPending ends before the next take.
 */
#include "classify/classify.h"

#include "core/core.h"

void aiWorker() {
  for (;;) {
    AIJob job = aiQueue.take();
    PendingGuard pending(aiPending);
  }
}
