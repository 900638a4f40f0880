// Placeholder until the icon lands.
#include "internal/server/head.h"

namespace corvath::server {
std::string_view FaviconBytes() { return {}; }
void favicon::ServeHTTP(httpserver::Response& res, const httpserver::Request&) const {
  res.SetHeader("Content-Type", "image/x-icon");
  res.body = std::string(body);
}
}  // namespace corvath::server
