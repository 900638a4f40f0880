/*
 * Tests the landing page without a server, by building a handler with NewLandingPage and passing
 * it hand-made requests. Most checks go through Render, which builds a page and returns the body
 * served at the root, and then search that body for pieces of text. They cover the default
 * content, how the caller's style sheet, name, links and version are inserted, and the built-in
 * style sheet that an empty one selects. The last test keeps one handler and sends it many
 * requests, to show that only the path decides between the page and a 404.
 */
#include "internal/server/landpage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvath::server {
namespace {

// The order matters: the default page test expects Metrics before Health Check.
const std::vector<LandingPageLinks> kDefaultLinks = {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}};

// Starts from a fresh response on each call, so nothing from an earlier request can leak into the
// checks.
httpserver::Response Serve(const LandingPageHandler& page, std::string method, std::string path,
                           std::string query = "") {
  httpserver::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.query = std::move(query);
  // Built from the fields of req, because the parameters have been moved from by now. The path "/"
  // with the query "x=1" gives "/?x=1", and an empty query adds no question mark.
  req.target = req.query.empty() ? req.path : req.path + "?" + req.query;
  httpserver::Response res;
  page.ServeHTTP(res, req);
  return res;
}

std::string Render(std::string css, std::string name, std::vector<LandingPageLinks> links, std::string version) {
  auto page = NewLandingPage(std::move(css), std::move(name), std::move(links), std::move(version));
  // The streamed text is evaluated only when the check fails, so error() is not touched on a page
  // that holds a value.
  EXPECT_TRUE(page.has_value()) << page.error().Text();
  // EXPECT does not end the function, so this return keeps a failed page from being dereferenced
  // below.
  if (!page) return "";
  return Serve(*page, "GET", "/").body;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(LandingPage, DefaultPageNamesTheServiceListsItsLinksAndShowsTheVersion) {
  const std::string body = Render("", "corvath", kDefaultLinks, "1.0.0");

  // rfind with position 0 can match only at the very start, which makes this a "starts with"
  // check.
  EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u) << body.substr(0, 80);
  for (const char* want : {
           "<meta charset=\"UTF-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
           "<link rel=\"icon\" href=\"/favicon.ico\" type=\"image/x-icon\">",
           "<title>corvath</title>",
           "<h1>corvath</h1>",
           "<p class=\"version\">Version: 1.0.0</p>",
       }) {
    EXPECT_NE(body.find(want), std::string::npos) << "missing " << want;
  }

  const auto metrics = body.find("<li><a href=\"/metrics\">Metrics</a></li>");
  const auto health = body.find("<li><a href=\"/healthz\">Health Check</a></li>");
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(metrics, health) << "links must keep their order";
  // Exactly two items, so an extra link next to the expected ones would be noticed.
  EXPECT_EQ(Count(body, "<li>"), 2u);

  // The head carries the built-in style sheet, the body its three parts.
  const auto styleStart = body.find("<style>");
  const auto styleEnd = body.find("</style>");
  ASSERT_NE(styleStart, std::string::npos);
  ASSERT_NE(styleEnd, std::string::npos);
  // Begins at the opening tag itself, so the tag's 7 characters are part of css and are taken off
  // again in the size check below.
  const std::string css = body.substr(styleStart, styleEnd - styleStart);
  for (const char* want : {"#6e7dff", "#00b5e2", "Arial", "18px", "max-width: 600px", "max-width: 768px",
                           "@keyframes", ".version", "infinite"}) {
    EXPECT_NE(css.find(want), std::string::npos) << "style sheet lacks " << want;
  }
  EXPECT_LT(styleEnd, body.find("<body>"));
  // The built-in style sheet is a fixed text of 6254 bytes, put in whole.
  EXPECT_EQ(css.size() - std::string("<style>").size(), 6254u);
}

TEST(LandingPage, InsertsTheCallersValuesAsTheyAre) {
  struct Case {
    const char* name;
    std::string css, service;
    std::vector<LandingPageLinks> links;
    std::string version;
    // Text that must occur somewhere in the page, and text that must not occur at all.
    std::vector<std::string> present, absent;
  };
  // An empty css value selects the built-in style sheet, while an empty version is simply printed
  // as nothing. The brace texts guard against running the caller's values through a formatter or a
  // second round of substitution.
  const std::vector<Case> cases = {
      {"custom metrics path",
       "",
       "corvath",
       {{"/stats", "Metrics"}, {"/healthz", "Health Check"}},
       "1.0.0",
       {"<a href=\"/stats\">Metrics</a>"},
       {"/metrics"}},
      {"own style sheet replaces the built-in one",
       "body{color:red}",
       "corvath",
       kDefaultLinks,
       "1.0.0",
       {"<style>body{color:red}</style>"},
       {"#6e7dff"}},
      // No HTML escaping: a caller's markup reaches the page unchanged.
      {"markup is not escaped",
       "",
       "A & <b>B</b>",
       {{"/q?a=1&b=2", "<i>x</i>"}},
       "2.0 \"beta\"",
       {"<title>A & <b>B</b></title>", "<h1>A & <b>B</b></h1>", "<a href=\"/q?a=1&b=2\"><i>x</i></a>",
        "Version: 2.0 \"beta\""},
       {"&amp;", "&lt;", "&#34;"}},
      {"no links gives an empty list", "", "svc", {}, "", {"<ul>", "</ul>", "Version: </p>"}, {"<li>"}},
      {"format-like text stays literal",
       "",
       "{Name} {}",
       {{"/{x}", "{Text}"}},
       "{{v}}",
       {"<h1>{Name} {}</h1>", "<a href=\"/{x}\">{Text}</a>", "Version: {{v}}</p>"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Render(c.css, c.service, c.links, c.version);
    for (const auto& want : c.present) EXPECT_NE(body.find(want), std::string::npos) << "missing " << want;
    for (const auto& unwanted : c.absent) EXPECT_EQ(body.find(unwanted), std::string::npos) << "found " << unwanted;
  }
}

TEST(LandingPage, AnswersThePageOnlyAtTheRootForEveryMethodAndQuery) {
  auto page = NewLandingPage("", "corvath", kDefaultLinks, "1.0.0");
  ASSERT_TRUE(page.has_value());
  // Serves as the reference for the cases below, each of which must return the same bytes.
  const std::string expected = Serve(*page, "GET", "/").body;
  // Without this check an empty or broken page would be compared with itself and pass.
  ASSERT_NE(expected.find("<h1>corvath</h1>"), std::string::npos);

  struct Case {
    const char* method;
    const char* path;
    const char* query;
    bool isPage;
  };
  // "//" gets a 404, so the path is compared as it stands and repeated slashes are not merged.
  const Case cases[] = {
      {"GET", "/", "", true},          {"GET", "/", "x=1", true},     {"POST", "/", "", true},
      {"DELETE", "/", "a=b&c", true},  {"GET", "/index.html", "", false}, {"GET", "/nothing", "", false},
      {"POST", "/nothing", "", false}, {"GET", "//", "", false},      {"GET", "/healthz/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.path << "?" << c.query);
    const auto res = Serve(*page, c.method, c.path, c.query);
    if (c.isPage) {
      EXPECT_EQ(res.status, 200u);
      EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
      EXPECT_EQ(res.body, expected);
    } else {
      EXPECT_EQ(res.status, 404u);
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }
}

}  // namespace
}  // namespace corvath::server
