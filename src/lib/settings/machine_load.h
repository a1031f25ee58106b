// What the machine gives this process, read cheaply (a few small files, no waiting) so that a
// session's default threads and spinning can be chosen each time one is made: the cores the
// process may run on, and how many of them other work keeps busy.
#pragma once

#include <string>

namespace mivela {

struct MachineLoad {
    int allowed_cores = 1;  // CPU affinity (taskset, cpusets), bounded by a cgroup's CPU quota
    int online_cores = 1;
    double busy_cores = -1;  // cores among the allowed that other processes keep busy; -1 unknown
    std::string basis;       // how busy_cores was found: "CPU times", "the load average" or "none"
};

// Busy cores come from the CPU times of the allowed cores since the previous call (at least
// 50 ms and at most 60 s before; this process's own CPU time taken out), else from the 1-minute
// load average scaled to the allowed cores. Each call keeps its sample for the next one, and a
// call within 50 ms of a reading by CPU times gives that reading again. The affinity is read by
// every call, a cgroup's CPU quota once per process.
MachineLoad machine_load();

}  // namespace mivela
