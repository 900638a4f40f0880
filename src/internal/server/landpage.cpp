// Placeholder until the landing page lands.
#include "internal/server/landpage.h"

namespace corvath::server {
void LandingPageHandler::ServeHTTP(httpserver::Response& res, const httpserver::Request& req) const {
  if (req.path != "/") return httpserver::Error(res, "404 page not found", 404);
  res.SetHeader("Content-Type", "text/html; charset=UTF-8");
  res.body = landingPage;
}
errors::Result<LandingPageHandler> NewLandingPage(std::string, std::string Name, std::vector<LandingPageLinks>,
                                                  std::string) {
  return LandingPageHandler("<html><title>" + Name + "</title></html>");
}
}  // namespace corvath::server
