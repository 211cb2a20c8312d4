// AI classification: the provider client and the classification workers.
#pragma once

// Body of one classification worker task: takes jobs off aiQueue forever.
[[noreturn]] void aiWorker();
