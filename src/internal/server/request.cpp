/*
 * Writes a handler's refusal into the response; without an Error the body is empty.
 */
#include "internal/server/server.h"

namespace corvath::server {

void Request::Fail(unsigned code) {
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.status = code;
  ResponseWriter.body = Error ? Error->Text() : std::string();
}

}  // namespace corvath::server
