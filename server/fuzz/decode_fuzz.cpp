// libFuzzer entry point for the request decoders (see decode_harness.h).
#include <cstddef>
#include <cstdint>

#include "decode_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelnik::fuzz::RunDecoders(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
