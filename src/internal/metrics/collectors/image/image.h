#pragma once

#include <absl/time/time.h>
#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/core/source.h"
#include "pkg/errors/errors.h"

// The engine's local images: information, size and creation time.
namespace corvath::metrics::image {

struct Image {
  std::string ID;        // whole, as the engine prints it
  std::string ParentID;  // whole
  std::string Repository;
  std::string Tag;
  std::string Digest;
  std::vector<std::string> Names;
  int64_t Size = 0;
  int64_t SharedSize = 0;
  int64_t VirtualSize = 0;
  int64_t Containers = 0;
  std::optional<absl::Time> Created;  // unset when unreadable
};

struct Status {
  std::vector<Image> Images;
  absl::Time Timestamp;  // when the reading began
};

class defaultParser;
using Parser = defaultParser;

// Reads the tool's listing: JSON first, the text table when it is not JSON.
class defaultParser {
 public:
  errors::Result<Status> Parse(std::string_view output) const;
  // JSON only; anything else is an error.
  errors::Result<Status> ReadJSONListing(std::string_view output) const;

  // Repository and tag of an image name: the first match of "repoTag"
  // splits it; without one the whole name is the repository, tag "<none>".
  std::pair<std::string, std::string> parseRepoTag(std::string_view name) const;

 private:
  friend std::unique_ptr<Parser> NewParser();
  defaultParser() = default;

  // Compiled once by NewParser, only read afterwards.
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> patterns;
};

std::unique_ptr<Parser> NewParser();

// One line of the text table: repository, tag, ID, then other columns; the
// last column is read as the size when there are at least five.
errors::Result<Image> parseImageLine(std::string_view line);

// A size text such as "8.08MB" in bytes; the units are powers of 1000 and an
// unknown unit gives 0.
errors::Result<int64_t> parseSizeToBytes(std::string_view text);

// The REST service's listing (libpod API): the tool's JSON, but an answer
// that is not JSON is an error, never a text table.
errors::Result<Status> ReadRestListing(std::string_view answer);

extern const core::KindDefinition<Status, Image> kKind;

using Source = core::Source<Status>;
using Collector = core::KindCollector<Status, Image, kKind>;

}  // namespace corvath::metrics::image
