// All-or-nothing output files: data goes to a hidden temporary beside the
// final name and is renamed onto it only when complete.
#ifndef STROVAN_ENCODER_OUTPUT_H_
#define STROVAN_ENCODER_OUTPUT_H_

#include <cstddef>
#include <memory>
#include <string>

#include "status.h"

namespace mpeg2encode {

// One output file being written. Destroying it before Commit() removes the
// temporary, so a failed run leaves neither the final file nor a temporary.
// SIGINT, SIGTERM and SIGHUP also remove the temporary of the (single) live
// instance before the process dies.
class AtomicOutput {
 public:
  // Creates ".<base>.<pid>.tmp" in the directory of `final_path`.
  static StatusOr<std::unique_ptr<AtomicOutput>> Create(
      const std::string& final_path);

  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // Appends `size` bytes, retrying partial writes.
  Status Write(const void* data, size_t size);

  // Closes the temporary and renames it onto the final name.
  Status Commit();

  const std::string& final_path() const { return final_path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  AtomicOutput(std::string final_path, std::string temp_path, int fd);

  std::string final_path_;
  std::string temp_path_;
  int fd_;
  bool committed_ = false;
};

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_OUTPUT_H_
