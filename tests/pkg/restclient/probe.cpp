// Asks the REST service at argv[1] for argv[2] and prints the body, or the
// error text with exit status 1. The client's tests run it as another user.
#include <cstdio>

#include "pkg/restclient/client.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  corvath::restclient::Client client(argv[1], {});
  auto body = client.Get(argv[2]);
  if (!body) {
    std::fputs(body.error().Text().c_str(), stdout);
    return 1;
  }
  std::fputs(body->c_str(), stdout);
  return 0;
}
