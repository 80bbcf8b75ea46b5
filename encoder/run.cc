#include "run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/io.h"
#include "common/pipeline_formats.h"
#include "common/unique_fd.h"
#include "cpu_share.h"
#include "encode.h"
#include "frames.h"
#include "output.h"
#include "params.h"

namespace mpeg2encode {
namespace {

// The only input form: each frame is three 8-bit 4:2:0 plane files.
constexpr char kPlaneFilesForm[] = "1";

// Parses the group argument: a whole decimal int that is not negative.
StatusOr<int> ParseGroup(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  if (end == text || *end != '\0') {
    return Status::Error("group number \"" + std::string(text) +
                         "\" is not a decimal integer");
  }
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return Status::Error("group number " + std::string(text) +
                         " is out of range");
  }
  if (value < 0) {
    return Status::Error("group number " + std::string(text) + " is negative");
  }
  return static_cast<int>(value);
}

// Makes the large buffers of the encoder (pictures, bitstream) come from one
// heap region backed by transparent huge pages. A process's first group
// touches most of its memory for the first time; with 4 KiB pages that
// costs one page fault per 4 KiB, a large share of the run time on virtual
// machines. A warm encoder keeps the region for its next groups. Best
// effort: any step that fails leaves malloc as is.
void UseHugePagesForLargeBuffers() {
  constexpr size_t kHugePage = 2 << 20;
  constexpr size_t kHeapReserve = 80 << 20;
  // Keep blocks below 32 MiB on the heap instead of separate mappings, grow
  // the heap in large steps, and never give it back to the kernel.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0) return;
  mallopt(M_TOP_PAD, 64 << 20);
  // One arena for all threads: a thread's own arena would be a separate
  // mapping with small pages (the frame reader allocates frame buffers).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, kHeapReserve * 4);
  const uintptr_t start = reinterpret_cast<uintptr_t>(sbrk(0));
  void* block = malloc(16 << 20);
  free(block);
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = end & ~(kHugePage - 1);
  if (block != nullptr && last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

// Writes the per-picture report of group `group` to its side file. A
// failed write removes the partial file.
Status WritePictureReport(int group, const std::string& report) {
  const std::string name = strovan::SideFileName(group);
  strovan::UniqueFd file(
      open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) {
    return Status::Error("cannot create " + name + ": " + strerror(errno));
  }
  const bool written = strovan::WriteAll(file.get(), report.data(), report.size());
  // close() is where delayed write errors surface.
  if (!written || close(file.release()) != 0) {
    const int error = errno;
    unlink(name.c_str());
    return Status::Error("cannot write " + name + ": " + strerror(error));
  }
  return Status();
}

}  // namespace

Status RunCommand(int argc, char** argv, std::string* summary,
                  const AbandonCheck& abandoned) {
  if (argc != 5) {
    return Status::Error(
        "expected 4 arguments (parameter file, output file, input form 1, "
        "group number), got " +
        std::to_string(argc - 1) +
        "; usage: mpeg2encode MnN.par OUTPUT.m2v 1 GROUP");
  }
  const std::string par_path = argv[1];
  const std::string out_path = argv[2];
  if (std::string(argv[3]) != kPlaneFilesForm) {
    return Status::Error("input form \"" + std::string(argv[3]) +
                         "\" is not supported; only 1 (plane files "
                         "midN.Y, midN.U, midN.V) is");
  }
  StatusOr<int> group = ParseGroup(argv[4]);
  if (!group.ok()) return group.status();
  StatusOr<EncoderParams> params = ReadParams(par_path);
  if (!params.ok()) return params.status();
  // An automatic count never exceeds the CPUs the node may use: slice
  // threads beyond them only add switching and memory.
  if (params.value().threads == 0) params.value().threads = CpuShare();

  FrameRange range =
      GroupFrames(group.value(), params.value().frames_per_group,
                  params.value().anchor_distance);
  // The frames that complete the clip's last group are not coded when the
  // clip's length is known.
  if (const int64_t clip = params.value().clip_frames; clip > 0) {
    if (range.first >= clip) {
      return Status::Error("group " + std::to_string(group.value()) +
                           " starts with frame " + std::to_string(range.first) +
                           ", after the clip's " + std::to_string(clip) +
                           " frames (" + par_path + " line 11)");
    }
    range.last = std::min(range.last, clip - 1);
  }
  StatusOr<std::unique_ptr<AtomicOutput>> out = AtomicOutput::Create(out_path);
  if (!out.ok()) return out.status();

  CaptureLibavLog();
  // The heap is set up once; a warm encoder's later groups reuse it.
  static const bool heap_ready = (UseHugePagesForLargeBuffers(), true);
  (void)heap_ready;
  GroupResult result;
  Status status = EncodeGroup(params.value(), range, out.value().get(),
                              &result, abandoned);
  if (!status.ok()) return status;
  status = WritePictureReport(group.value(), result.picture_report);
  if (!status.ok()) return status;
  status = out.value()->Commit();
  if (!status.ok()) return status;

  *summary = "mpeg2encode: group " + std::to_string(group.value()) +
             ": frames " + std::to_string(range.first) + ".." +
             std::to_string(range.last) + " -> " + out_path + " (" +
             std::to_string(result.bytes) + " bytes)";
  return Status();
}

}  // namespace mpeg2encode

