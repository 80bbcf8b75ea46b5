#include "cpu_share.h"

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/io.h"

namespace mpeg2encode {
namespace {

// The whitespace-separated words of `line`.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The lines of `text`.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// True when the comma-separated `list` holds `item`.
bool ListHas(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Parses a whole decimal integer; false for anything else ("max", "-1"
// parses as -1).
bool ParseInt(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

// CPUs a quota of `quota` per `period` allows, rounded up; 0 when it sets
// no limit.
int QuotaCpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>((quota + period - 1) / period);
}

// One mounted CPU controller hierarchy.
struct Hierarchy {
  bool v2 = false;
  std::string root;         // The mount's root within the hierarchy.
  std::string mount_point;  // Where it is mounted.
};

}  // namespace

int CpuQuotaLimit(std::string_view mountinfo, std::string_view cgroups,
                  const FileReader& read) {
  // mountinfo: "id parent dev root mount-point options [fields] - type source super-options"
  std::vector<Hierarchy> hierarchies;
  for (std::string_view line : Lines(mountinfo)) {
    const std::vector<std::string> w = Words(line);
    size_t dash = 0;
    while (dash < w.size() && w[dash] != "-") ++dash;
    if (w.size() < 5 || dash + 3 >= w.size()) continue;
    const std::string& type = w[dash + 1];
    const std::string& super = w[dash + 3];
    if (type == "cgroup2") {
      hierarchies.push_back({true, w[3], w[4]});
    } else if (type == "cgroup" && ListHas(super, "cpu")) {
      hierarchies.push_back({false, w[3], w[4]});
    }
  }
  int limit = 0;
  // /proc/self/cgroup: "id:controllers:path"; v2 is "0::path".
  for (std::string_view line : Lines(cgroups)) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    if (!v2 && !ListHas(controllers, "cpu")) continue;
    std::string path(line.substr(second + 1));
    for (const Hierarchy& h : hierarchies) {
      if (h.v2 != v2) continue;
      // The group's path is relative to the hierarchy's root; the mount
      // shows the part below its own root.
      std::string relative = path;
      if (h.root != "/" && relative.compare(0, h.root.size(), h.root) == 0) {
        relative = relative.substr(h.root.size());
      }
      // This group, then each ancestor up to the mount point.
      for (;;) {
        const std::string dir = h.mount_point + (relative == "/" ? "" : relative);
        int cpus = 0;
        if (v2) {
          const std::vector<std::string> max = Words(read(dir + "/cpu.max"));
          int64_t quota = 0, period = 0;
          if (max.size() == 2 && ParseInt(max[0], &quota) && ParseInt(max[1], &period)) {
            cpus = QuotaCpus(quota, period);
          }
        } else {
          const std::vector<std::string> quota_text = Words(read(dir + "/cpu.cfs_quota_us"));
          const std::vector<std::string> period_text =
              Words(read(dir + "/cpu.cfs_period_us"));
          int64_t quota = 0, period = 0;
          if (quota_text.size() == 1 && period_text.size() == 1 &&
              ParseInt(quota_text[0], &quota) && ParseInt(period_text[0], &period)) {
            cpus = QuotaCpus(quota, period);
          }
        }
        if (cpus > 0 && (limit == 0 || cpus < limit)) limit = cpus;
        if (relative.empty() || relative == "/") break;
        const size_t slash = relative.rfind('/');
        relative = slash == 0 || slash == std::string::npos ? "/" : relative.substr(0, slash);
      }
    }
  }
  return limit;
}

int CpuShare() {
  int cpus = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  const FileReader read = [](const std::string& path) {
    std::string text;
    return strovan::ReadFileText(path, &text, 4096) ? text : std::string();
  };
  std::string mountinfo, cgroups;
  strovan::ReadFileText("/proc/self/mountinfo", &mountinfo);
  strovan::ReadFileText("/proc/self/cgroup", &cgroups);
  const int quota = CpuQuotaLimit(mountinfo, cgroups, read);
  if (quota > 0 && quota < cpus) cpus = quota;
  return cpus < 1 ? 1 : cpus;
}

}  // namespace mpeg2encode
