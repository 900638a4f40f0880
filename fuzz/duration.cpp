// Duration texts ("1h30m", "250ms"), as the engine prints CPU times and the
// configuration gives ages.
#include "fuzz.h"
#include "pkg/format/duration.h"

using namespace corvath;
using corvath::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto d = format::ParseDuration(text);
  if (!d) {
    Check(d.error().Text().starts_with("time: "), "a bad duration says so", d.error().Text());
    return 0;
  }
  // The printed form reads back as the same value.
  const std::string printed = format::FormatDuration(*d);
  auto again = format::ParseDuration(printed);
  Check(again.has_value() && *again == *d, "a printed duration reads back the same", printed);
  // A sign in front negates.
  if (!text.starts_with('-') && !text.starts_with('+')) {
    auto negated = format::ParseDuration("-" + std::string(text));
    Check(negated.has_value() && *negated == -*d, "a minus sign negates", text);
  }
  return 0;
}
