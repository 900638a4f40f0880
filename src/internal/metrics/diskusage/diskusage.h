#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

// What the engine's disk-usage reading tells: every volume's, image's and
// container's space. A size is set only when the engine gave it.
namespace corvath::metrics::diskusage {

struct Volume {
  std::string Name;
  std::optional<int64_t> Size;  // bytes
};

struct Image {
  std::string ID;  // whole from the REST service, 12 characters from the tool
  std::string Repository;
  std::string Tag;
  std::optional<int64_t> SharedSize;
  std::optional<int64_t> UniqueSize;
  std::optional<int64_t> Containers;
};

struct Container {
  std::string ID;  // whole from the REST service, 12 characters from the tool
  std::string Name;
  std::optional<int64_t> RWSize;      // the writable layer
  std::optional<int64_t> RootFSSize;  // the whole root file system; the tool's table has none
};

struct Usage {
  std::vector<Volume> Volumes;
  std::vector<Image> Images;
  std::vector<Container> Containers;
  // True when the sizes are exact bytes (the REST service); the tool's
  // table rounds them to four digits.
  bool Exact = false;
};

// The REST service's answer to system/df.
[[nodiscard]] errors::Result<Usage> ReadRestAnswer(std::string_view answer);

// The tool's `system df -v` tables (Podman 4.3 prints them whatever
// --format says). Every section and the columns read must be there, and
// every row must be readable; the one exception is a container whose
// command holds a line break, which splits its row: it is left out.
[[nodiscard]] errors::Result<Usage> ReadVerboseTables(std::string_view output);

}  // namespace corvath::metrics::diskusage
