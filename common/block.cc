#include "common/block.h"

#include <algorithm>
#include <cstring>

#include "common/io.h"

namespace strovan {

std::string BlockText(const char* block, size_t size) {
  if (size == 0) return std::string();  // `block` may then be null
  const void* zero = std::memchr(block, '\0', size);
  size_t length =
      zero ? static_cast<size_t>(static_cast<const char*>(zero) - block) : size;
  return std::string(block, length);
}

ssize_t RecvRequest(int fd, std::string* text) {
  char block[kBlockSize] = {};
  ssize_t n = RecvSome(fd, block, sizeof block);
  *text = n > 0 ? BlockText(block, static_cast<size_t>(n)) : std::string();
  return n;
}

size_t RecvBlock(int fd, std::string* text) {
  char block[kBlockSize] = {};
  // An error ends the block like end of stream: what arrived is its text.
  int ignored = 0;
  size_t got = ReadExactly(fd, block, sizeof block, &ignored);
  *text = BlockText(block, got);
  return got;
}

bool SendBlock(int fd, std::string_view text) {
  char block[kBlockSize] = {};
  std::memcpy(block, text.data(), std::min(text.size(), kMaxText));
  return SendAll(fd, block, sizeof block);
}

}  // namespace strovan
