// Six-decimal writing of signature floats equals the general formatter for
// every double.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/hashing/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() >= 8) {
    double v = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
    if (in.ConsumeBool()) v = std::round(v * 1e6) / 1e6 + 5e-7;  // near a tie
    std::string got;
    pelrin::hashing::write_fixed6(v, got);
    std::string want;
    if (std::isnan(v)) {
      want = "NaN";
    } else if (std::isinf(v)) {
      want = v < 0 ? "-inf" : "inf";
    } else {
      char buf[400];
      const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
      want.assign(buf, r.ptr);
    }
    if (got != want) std::abort();
  }
  return 0;
}
