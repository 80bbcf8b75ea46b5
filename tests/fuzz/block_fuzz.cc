// Block text and "%d" number decoding on arbitrary bytes.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/block.h"
#include "common/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t taken = size < strovan::kBlockSize ? size : strovan::kBlockSize;
  std::string text = strovan::BlockText(bytes, taken);
  if (text.size() > taken || text.find('\0') != std::string::npos) std::abort();

  int value = 0;
  if (strovan::ScanInt(text, &value)) {
    // Whatever the scan accepts, strtoll reads the same number.
    errno = 0;
    long long expected = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || expected != value) std::abort();
  }
  return 0;
}
