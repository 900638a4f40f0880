/*
 * Builds error chains of immutable shared nodes: wrapping puts a new node before the old one, and
 * Is follows the causes.
 */
#include "pkg/errors/errors.h"

#include <cctype>
#include <cstring>

namespace corvath::errors {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Wrap(const Error& err, std::string_view context) {
  std::string text;
  // The 2 covers the colon and space, as in "read: no data".
  text.reserve(context.size() + 2 + err.Text().size());
  text.append(context).append(": ").append(err.Text());
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), err.node_}));
}

Error WrapWithText(const Error& err, std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), err.node_}));
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char matters: tolower on a negative char is undefined.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool Is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares node addresses, so an equal text from another New does not match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace corvath::errors
