#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/tool.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::core {

// A kind's source whatever its records, as an engine holds its kinds side
// by side; the kind's collector knows the type of the records.
class AnySource {
 public:
  virtual ~AnySource() = default;
};

// Where a kind's collector gets its records from.
template <typename Status>
class Source : public AnySource {
 public:
  [[nodiscard]] virtual errors::Result<Status> Read(const ScrapeContext& ctx) const = 0;
};

// The tool command that lists a kind: its arguments, the command as errors
// name it ("network ls") and the kind ("network").
struct ToolListing {
  std::vector<std::string> args;
  std::string_view command;
  std::string_view kind;
};

// A kind that is one listing, read from the tool: the command, then read
// turns its output into records.
template <typename Status>
class ToolListingSource final : public Source<Status> {
 public:
  using Reader = std::function<errors::Result<Status>(std::string_view output)>;
  ToolListingSource(Tool tool, ToolListing listing, Reader read)
      : tool_(std::move(tool)), listing_(std::move(listing)), read_(std::move(read)) {}

  errors::Result<Status> Read(const ScrapeContext& ctx) const override {
    return ReadListing(tool_, ctx, listing_.args, listing_.command, listing_.kind, read_);
  }

 private:
  Tool tool_;
  ToolListing listing_;
  Reader read_;
};

}  // namespace corvath::metrics::core
