// How many CPUs this process may keep busy: the share of the machine its
// node was given, which the encoder's automatic thread count must not
// exceed.
#ifndef STROVAN_ENCODER_CPU_SHARE_H_
#define STROVAN_ENCODER_CPU_SHARE_H_

#include <functional>
#include <string>
#include <string_view>

namespace mpeg2encode {

// The CPUs this process may run on (its affinity mask), capped by the CPU
// quota of its control group and of the groups above it (cgroup v1
// cpu.cfs_quota_us / cpu.cfs_period_us, v2 cpu.max), rounded up; at
// least 1.
int CpuShare();

// Reads a file's text; "" when it cannot.
using FileReader = std::function<std::string(const std::string& path)>;

// The quota part of CpuShare(): from the text of /proc/self/mountinfo and
// /proc/self/cgroup, and the cgroup files read through `read`, the fewest
// CPUs a quota on this process's group or an ancestor allows (quota /
// period rounded up, at least 1); 0 when no quota applies or none can be
// read.
int CpuQuotaLimit(std::string_view mountinfo, std::string_view cgroups,
                  const FileReader& read);

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_CPU_SHARE_H_
