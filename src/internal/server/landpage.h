#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/status.h"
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

  // The page with status's section before the version, as of each request.
  LandingPageHandler WithStatus(std::shared_ptr<const ReadingStatus> status) &&;

 private:
  std::string landingPage;
  std::shared_ptr<const ReadingStatus> status_;
  std::size_t statusAt_ = 0;  // where the status section goes
};

// An empty CSS selects the built-in style sheet.
errors::Result<LandingPageHandler> NewLandingPage(std::string CSS, std::string Name,
                                                  std::vector<LandingPageLinks> Links, std::string Version);

}  // namespace corvath::server
