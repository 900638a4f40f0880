/*
 * Turns the collect[] and exclude[] parameters of a scrape request into the list of kinds to read.
 * KindsAsked checks every name given before it builds the list, so one bad name fails the request
 * instead of being dropped.
 */
#include "internal/server/collect.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/format/escape.h"

namespace corvath::server {
namespace {

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

// "container, pod or system"
std::string Choices(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

errors::Result<std::optional<std::vector<std::string>>> KindsAsked(const httpserver::Request& req,
                                                                   const ScrapeKinds& kinds) {
  const std::vector<std::string> collect = req.Query("collect[]");
  const std::vector<std::string> exclude = req.Query("exclude[]");
  // No value here differs from an empty list, which results when exclude[] names every kind that
  // is on.
  if (collect.empty() && exclude.empty()) return std::nullopt;
  if (!collect.empty() && !exclude.empty()) return errors::Fail("collect[] and exclude[] cannot be used together");
  const bool collecting = !collect.empty();
  const char* param = collecting ? "collect[]" : "exclude[]";
  for (const std::string& kind : collecting ? collect : exclude) {
    if (!Holds(kinds.all, kind)) {
      return errors::Fail(
          fmt::format("unknown collector {} in {}: want {}", format::Escaped<format::kGoQuoted>(kind), param,
                      Choices(kinds.all)));
    }
    // This holds for exclude[] as well. The name equals one in kinds.all by now, so it is printed
    // unescaped.
    if (Holds(kinds.off, kind)) {
      return errors::Fail(
          fmt::format("collector \"{}\" in {} is switched off by collectors.{}: false", kind, param, kind));
    }
  }
  std::vector<std::string> asked;
  // Walking kinds.all rather than the request fixes the order and drops duplicates: with a, b and
  // c all on, asking for c, a, c gives a, c.
  for (const std::string& kind : kinds.all) {
    if (Holds(kinds.off, kind)) continue;
    if (collecting ? Holds(collect, kind) : !Holds(exclude, kind)) asked.push_back(kind);
  }
  return asked;
}

}  // namespace corvath::server
