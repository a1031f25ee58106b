#include "lib/settings/machine_load.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#elif !defined(_WIN32)
#include <stdlib.h>
#endif

namespace mivela {

namespace {

int hardware_cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

#if defined(__linux__)

std::vector<int> affinity_cpus() {
    std::vector<int> cpus;
    for (int size = 1024; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        std::size_t bytes = CPU_ALLOC_SIZE(size);
        bool read = sched_getaffinity(0, bytes, set) == 0;
        if (read) {
            for (int cpu = 0; cpu < size; ++cpu) {
                if (CPU_ISSET_S(cpu, bytes, set)) cpus.push_back(cpu);
            }
        }
        CPU_FREE(set);
        if (read || errno != EINVAL) break;
    }
    return cpus;
}

// Cores a CPU quota of `quota` per `period` microseconds gives, rounded up; 0 for no quota.
int quota_cores(double quota, double period) {
    if (!(quota > 0) || !(period > 0)) return 0;
    return std::max(1, static_cast<int>(std::ceil(quota / period - 1e-9)));
}

// The tightest quota from the process's cgroup up to the root (a parent's quota binds too).
int cgroup_quota_cores() {
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    int cores = 0;
    auto tighter = [&](int found) {
        if (found > 0 && (cores == 0 || found < cores)) cores = found;
    };
    while (std::getline(membership, line)) {
        std::size_t last = line.rfind(':');
        if (last == std::string::npos) continue;
        std::string controllers = line.substr(line.find(':') + 1, last - line.find(':') - 1);
        std::string path = line.substr(last + 1);
        bool v2 = line.compare(0, 3, "0::") == 0;
        bool v1 = !v2 && (controllers == "cpu" || controllers.find("cpu,") == 0 || controllers.find(",cpu,") != std::string::npos ||
                          (controllers.size() > 4 && controllers.compare(controllers.size() - 4, 4, ",cpu") == 0));
        if (!v2 && !v1) continue;
        for (const std::string& root : v2 ? std::vector<std::string>{"/sys/fs/cgroup"}
                                         : std::vector<std::string>{"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            // Inside a container the cgroup is often mounted as the root: try the path, then up.
            for (std::string dir = path;; dir = dir.substr(0, dir.rfind('/'))) {
                std::string folder = root + dir;
                if (v2) {
                    std::ifstream limit(folder + "/cpu.max");
                    std::string quota;
                    double period = 0;
                    if (limit >> quota >> period && quota != "max") tighter(quota_cores(std::atof(quota.c_str()), period));
                } else {
                    std::ifstream quota_file(folder + "/cpu.cfs_quota_us"), period_file(folder + "/cpu.cfs_period_us");
                    double quota = 0, period = 0;
                    if (quota_file >> quota && period_file >> period) tighter(quota_cores(quota, period));
                }
                if (dir.empty() || dir == "/") break;
            }
        }
    }
    return cores;
}

struct CpuSample {
    std::chrono::steady_clock::time_point when;
    std::vector<int> cpus;
    double busy = 0, total = 0;  // clock ticks summed over `cpus`
    double own_seconds = 0;      // this process's CPU time
};

// The clock ticks of the cores' lines ("cpuN user nice system idle iowait irq softirq steal
// ..."), parsed in place: this runs each time a session is made.
bool add_cpu_line(const char* line, const char* end, const std::vector<int>& cpus, CpuSample& sample) {
    if (end - line < 4 || line[3] < '0' || line[3] > '9') return false;
    char* next = nullptr;
    long cpu = std::strtol(line + 3, &next, 10);
    if (!std::binary_search(cpus.begin(), cpus.end(), static_cast<int>(cpu))) return false;
    double fields[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (double& field : fields) {
        const char* from = next;
        if (from >= end) break;
        field = static_cast<double>(std::strtoull(from, &next, 10));
        if (next == from) break;
    }
    const double busy = fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7];
    sample.busy += busy;
    sample.total += busy + fields[3] + fields[4];
    return true;
}

bool read_cpu_times(const std::vector<int>& cpus, CpuSample& sample) {
    struct OpenFile {
        int descriptor;
        ~OpenFile() {
            if (descriptor >= 0) close(descriptor);
        }
    } proc_stat{open("/proc/stat", O_RDONLY | O_CLOEXEC)};
    if (proc_stat.descriptor < 0) return false;
    // The cores' lines come first; the rest of the file (interrupt counts) is long and not read.
    std::string text;
    char chunk[8192];
    std::size_t found = 0, start = 0;
    bool past_cores = false;
    while (!past_cores) {
        ssize_t got = read(proc_stat.descriptor, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; !past_cores && (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            if (text.compare(start, 3, "cpu") != 0) {
                past_cores = true;
            } else if (add_cpu_line(text.data() + start, text.data() + end, cpus, sample)) {
                ++found;
            }
        }
    }
    return found == cpus.size() && sample.total > 0;
}

double own_cpu_seconds() {
    timespec used{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

double load_average() {
    std::ifstream file("/proc/loadavg");
    double minute = -1;
    if (!(file >> minute)) return -1;
    return minute;
}

#endif

}  // namespace

MachineLoad machine_load() {
    // The system reads a file for it; cores are seldom brought on or off line while R runs.
    static const int online = hardware_cores();
    MachineLoad load;
    load.online_cores = online;
    load.allowed_cores = load.online_cores;
    load.basis = "none";
#if defined(__linux__)
    // The two latest samples at least 50 ms apart: a call soon after another measures from the
    // one before it.
    static std::mutex guard;
    static CpuSample newest, older;
    std::lock_guard<std::mutex> lock(guard);
    std::vector<int> cpus = affinity_cpus();
    if (!cpus.empty()) load.allowed_cores = static_cast<int>(cpus.size());
    // A cgroup's quota is read once per process: it is set when a container starts, and reading
    // it costs several files. The affinity, one system call, is read each time: taskset -p and
    // schedulers change it while the process runs.
    static const int quota = cgroup_quota_cores();
    if (quota > 0) load.allowed_cores = std::min(load.allowed_cores, quota);
    CpuSample now;
    now.when = std::chrono::steady_clock::now();
    now.cpus = cpus;
    // Within 50 ms of the newest sample, which is all a reading can tell apart, the last reading
    // is given again rather than the CPU times read anew: sessions made one after another choose
    // at the cost of the affinity alone.
    static MachineLoad last;
    static std::chrono::steady_clock::time_point last_when;
    if (last.basis == "CPU times" && newest.cpus == cpus && now.when - last_when < std::chrono::milliseconds(50)) {
        last.allowed_cores = load.allowed_cores;
        last.online_cores = load.online_cores;
        last.busy_cores = std::min(last.busy_cores, static_cast<double>(load.allowed_cores));
        return last;
    }
    now.own_seconds = own_cpu_seconds();
    if (!cpus.empty() && read_cpu_times(cpus, now)) {
        auto age = [&](const CpuSample& sample) { return std::chrono::duration<double>(now.when - sample.when).count(); };
        const CpuSample& base = age(newest) >= 0.05 ? newest : older;
        double elapsed = age(base);
        if (base.cpus == cpus && elapsed >= 0.05 && elapsed <= 60 && now.total > base.total) {
            double busy = (now.busy - base.busy) / (now.total - base.total) * static_cast<double>(cpus.size());
            double own = (now.own_seconds - base.own_seconds) / elapsed;
            load.busy_cores = std::clamp(busy - own, 0.0, static_cast<double>(load.allowed_cores));
            load.basis = "CPU times";
        }
        if (newest.cpus != cpus || age(newest) >= 0.05) {
            older = newest;
            newest = now;
        }
    }
    if (load.busy_cores >= 0) {
        last = load;
        last_when = now.when;
    }
    if (load.busy_cores < 0) {
        double minute = load_average();
        if (minute >= 0) {
            // This process, running now, is counted in it.
            double others = std::max(0.0, minute - 1.0);
            load.busy_cores = std::min(static_cast<double>(load.allowed_cores),
                                       others * load.allowed_cores / std::max(load.online_cores, 1));
            load.basis = "the load average";
        }
    }
#elif !defined(_WIN32)
    double minute = -1;
    if (getloadavg(&minute, 1) == 1 && minute >= 0) {
        load.busy_cores = std::min(static_cast<double>(load.allowed_cores), std::max(0.0, minute - 1.0));
        load.basis = "the load average";
    }
#endif
    return load;
}

}  // namespace mivela
