// The data service: a process of its own that stores uploaded files in the
// working directory.
#pragma once

#include <string_view>

#include "common/unique_fd.h"

namespace strovan {

// The pid file: the data service's process id in decimal, no newline.
inline constexpr const char* subPidFile = "PidStrovanSub";

// The name an upload is written under until it is complete, in the directory
// of its final name. Uploads cannot take this name.
inline constexpr const char* kPartialUploadName = ".strovan-upload.part";

// Forks the data service process and records its id in the pid file.
// Returns in the launcher process only. When the fork fails, reports it and
// returns without a data service or a pid file; when the pid file cannot be
// written, reports it and returns.
void OpenDataServer();

// Where an upload goes: the directory that holds the file and the file's
// name inside it.
struct UploadTarget {
  UniqueFd dir;           // an O_PATH descriptor of the directory
  std::string_view base;  // the last component of the upload's name
};

// Finds the directory of an upload named `name` beneath the directory
// `workDir`. Fails (returns false, errno set) for a name that cannot be
// created: an empty name, one ending in "/", "." or "..", an absolute name,
// any ".." component, the partial-upload name, a directory part that is
// missing or leaves `workDir` through a symbolic link, a final symbolic link
// that leads outside `workDir`, and an existing directory or unwritable file
// at the name.
bool FindUploadTarget(int workDir, std::string_view name, UploadTarget* target);

}  // namespace strovan
