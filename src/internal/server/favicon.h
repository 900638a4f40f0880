#pragma once

#include <string_view>

#include "pkg/httpserver/httpserver.h"

namespace corvath::server {

// The built-in icon: one 32x32 32-bit image in the ICO format.
std::string_view FaviconBytes();

// Serves the icon with "image/x-icon".
struct favicon {
  std::string_view body = FaviconBytes();
  void ServeHTTP(httpserver::Response& res, const httpserver::Request& req) const;
};

}  // namespace corvath::server
