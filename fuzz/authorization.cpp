// The Authorization header of every request when basic auth is on: decoded
// and answered without a bcrypt run where that is possible.
#include <memory>

#include "fuzz.h"
#include "pkg/webconfig/basic_auth.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

// "alice" with the password "secret" at bcrypt's lowest cost.
constexpr char kHash[] = "$2y$04$Y1jY58wE/959E9WVoLWkfeBlvbAXIcEJ/2ScTRyt/NLv3e86knfoy";

webconfig::BasicAuth& Auth() {
  static auto* auth = webconfig::BasicAuth::New({{"alice", kHash}})->release();
  return *auth;
}

bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header = fuzz::Text(data, size);
  auto creds = webconfig::ParseBasicAuthorization(header);
  if (creds) {
    // Only "Basic " and strict base64 decode; the user name never holds the
    // separator, so "a:b:c" is user "a" with password "b:c".
    Check(header.size() > 6, "credentials follow the scheme", header);
    for (char c : header.substr(6)) Check(IsBase64(c), "credentials are strict base64", header);
    Check(creds->user.find(':') == std::string::npos, "the user name holds no colon", header);
    auto again = webconfig::ParseBasicAuthorization(header);
    Check(again && again->user == creds->user && again->password == creds->password, "decoding is repeatable",
          header);
  }
  // The I/O thread's answer: malformed is refused at once, anything that
  // could be a real user's password needs the slow check.
  auto quick = Auth().QuickCheck(header);
  if (!creds) Check(quick == false, "malformed credentials are refused without bcrypt", header);
  if (quick == true) Check(creds && creds->user == "alice", "only a known user passes", header);
  return 0;
}
