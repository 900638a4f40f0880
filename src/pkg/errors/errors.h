#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvath::errors {

// An error value: a text plus the chain of errors it wraps. Cheap to copy.
// Sentinels (errors compared by identity, like ErrNoData) are made once with
// New and recognised anywhere in a chain with Is.
class Error {
 public:
  static Error New(std::string text);

  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }
  // The wrapped error, if any.
  std::optional<Error> Cause() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;

  friend Error Wrap(const Error& err, std::string_view context);
  friend Error WrapWithText(const Error& err, std::string text);
  friend bool Is(const Error& err, const Error& target);
};

// "context: " + err's text, with err kept as the cause.
Error Wrap(const Error& err, std::string_view context);
// An error with its own full text that still wraps err (for "%w" texts
// where the wrapped message is not at the end).
Error WrapWithText(const Error& err, std::string text);
// True when err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

// The system's text for errno value err, lower-cased at the start as error
// texts are ("no such file or directory").
std::string ErrnoText(int err);

// A value or the error that kept it from being made. [[nodiscard]] on the
// type itself, so that no caller can drop a failure without a word.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What the monadic operations of std::expected give back.
  Result(Base base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
};

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }

}  // namespace corvath::errors
