// Both configuration files' parsers on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/block.h"
#include "common/pipeline_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  strovan::NetConfig config;
  strovan::ParseNetConfig(text, &config);
  for (const auto* host : {&config.vekControlCenterName, &config.vekVideoServerName,
                           &config.vekVideoPlayerName, &config.strovanHostName, &config.vekDecName,
                           &config.vekMuxName}) {
    if (host->size() > strovan::kMaxText) std::abort();
    if (host->find_first_of(" \t\n\v\f\r") != std::string::npos) std::abort();
  }
  strovan::GopShape gop;
  strovan::ParseGopParams(text, &gop);
  return 0;
}
