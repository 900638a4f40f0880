/*
 * Pins down which strings ValidateURI lets through and the exact error text for the rest. One
 * table holds URIs that must pass, the other pairs each refused input with its whole message, so a
 * reworded error fails here too.
 */
#include "pkg/utils/http.h"

#include <gtest/gtest.h>

namespace corvath::utils {
namespace {

TEST(ValidateURI, AcceptsAbsoluteHttpAndHttpsInAnyCase) {
  for (const char* uri : {"http://localhost:9882/metrics", "https://example.com/x?y=1", "HTTPS://Example.COM:8443/metrics",
                          "HtTp://10.0.0.1", "http://[::1]:9090/", "http://user:pw@host/p%20q",
                          "http://example.com?target=/metrics", "https://example.com:9443?x=1"}) {
    auto result = ValidateURI(uri);
    EXPECT_TRUE(result.has_value()) << uri << ": " << result.error().Text();
  }
}

TEST(ValidateURI, RefusesOtherSchemesAndNonURIs) {
  const struct {
    const char* uri;
    const char* error;
  } cases[] = {
      {"ftp://host/file", "unsupported scheme: ftp"},
      {"FTP://host/file", "unsupported scheme: ftp"},
      {"/metrics", "unsupported scheme: "},
      {"localhost:9882", "unsupported scheme: localhost"},
      {"mailto:ops@example.com", "unsupported scheme: mailto"},
      {"", "invalid URI format: parse \"\": empty url"},
      {"metrics/x", "invalid URI format: parse \"metrics/x\": invalid URI for request"},
      {"127.0.0.1:9882/metrics", "invalid URI format: parse \"127.0.0.1:9882/metrics\": invalid URI for request"},
      {"://host", "invalid URI format: parse \"://host\": missing protocol scheme"},
      {"http://host:port/x", "invalid URI format: parse \"http://host:port/x\": invalid port \":port\" after host"},
      {"http://a b/", "invalid URI format: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/%zz", "invalid URI format: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "invalid URI format: parse \"http://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto result = ValidateURI(c.uri);
    // Must be an ASSERT: the next line reads error(), which is there only when there is no value.
    ASSERT_FALSE(result.has_value()) << c.uri;
    EXPECT_EQ(result.error().Text(), c.error) << c.uri;
  }
}

}  // namespace
}  // namespace corvath::utils
