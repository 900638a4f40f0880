/*
 * Keeps exact paths and patterns ending in '/' in two lists and passes a request to the handler
 * that Find picks, or answers 404 through Error. Handle and HandleQuick differ only in the flag
 * they store in the route. The header helpers ignore case when they replace a response header.
 */
#include <string>
#include <utility>

#include "pkg/httpserver/fields.h"
#include "pkg/httpserver/httpserver.h"

namespace corvath::httpserver {

std::string_view Request::Header(std::string_view name) const { return FindHeader(headers, name); }

void Response::SetHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view Response::Header(std::string_view name) const { return FindHeader(headers, name); }

void Error(Response& res, std::string_view text, unsigned status) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body.assign(text);
  res.body.push_back('\n');
}

void Router::Handle(std::string pattern, Handler handler) { Add(Route{std::move(pattern), std::move(handler), false}); }

void Router::HandleQuick(std::string pattern, Handler handler) {
  Add(Route{std::move(pattern), std::move(handler), true});
}

void Router::Add(Route route) {
  auto& list = !route.pattern.empty() && route.pattern.back() == '/' ? subtrees_ : routes_;
  // Registering a pattern again replaces its route in place, so a list holds no duplicates.
  // Pointers returned by Find go into these lists and don't survive later additions.
  for (auto& existing : list) {
    if (existing.pattern == route.pattern) {
      existing = std::move(route);
      return;
    }
  }
  list.push_back(std::move(route));
}

const Router::Route* Router::Find(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.pattern == path) return &route;
  }
  // Reached only without an exact match. The longest prefix wins: with "/a/" and "/a/b/", "/a/b/c"
  // goes to "/a/b/", while "/a" matches neither.
  const Route* best = nullptr;
  for (const auto& route : subtrees_) {
    if (path.starts_with(route.pattern) && (!best || route.pattern.size() >= best->pattern.size())) best = &route;
  }
  return best;
}

void Router::ServeHTTP(const Request& req, Response& res) const {
  if (const Route* route = Find(req.path)) return route->handler(req, res);
  Error(res, "404 page not found", 404);
}

}  // namespace corvath::httpserver
