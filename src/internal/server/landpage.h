#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"

namespace corvath::server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The page rendered once at set-up; "/" answers it, every other path 404.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}
  void ServeHTTP(httpserver::Response& res, const httpserver::Request& req) const;

 private:
  std::string landingPage;
};

// An empty CSS selects the built-in style sheet.
errors::Result<LandingPageHandler> NewLandingPage(std::string CSS, std::string Name,
                                                  std::vector<LandingPageLinks> Links, std::string Version);

}  // namespace corvath::server
