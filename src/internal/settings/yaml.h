#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "pkg/errors/errors.h"

namespace corvath::settings {

// Scalars are resolved the way YAML 1.1 readers do (plain "yes" is a boolean,
// plain 8080 an integer, a quoted "8080" a string), so that a quoted number
// for an integer key is a type error rather than silently accepted.
//
// Stores values of the types the configuration uses and collects type errors
// while every other key is stored; the errors name the line, what was found
// and the type wanted ("line 2: cannot unmarshal !!str `8080` into int64").
class Decoder {
 public:
  void TypeError(const YAML::Node& node, std::string_view into);
  // False (with the error noted) when node is neither null nor a mapping.
  bool Mapping(const YAML::Node& node, std::string_view into);

  void String(const YAML::Node& node, std::string& out);
  void Int(const YAML::Node& node, int64_t& out);
  void Bool(const YAML::Node& node, bool& out);
  // Duration text ("168h", "1h30m") or a whole number of nanoseconds.
  void Duration(const YAML::Node& node, std::chrono::nanoseconds& out);
  // A list of texts; a null entry is the empty text. Anything else is a type
  // error and leaves out alone; false then.
  bool StringList(const YAML::Node& node, std::vector<std::string>& out);

  // Every type error so far, one per line after "yaml: unmarshal errors:".
  errors::Result<> Result() const;
  struct TypeErrorAt {
    int line;
    std::string text;  // "cannot unmarshal ..."
  };
  const std::vector<TypeErrorAt>& Errors() const { return errors_; }

 private:
  std::vector<TypeErrorAt> errors_;
};

// The first document of text; a syntax error is given back as an error.
errors::Result<YAML::Node> LoadFirstDocument(std::string_view text);

// True when text holds at least one YAML document (comments alone do not).
errors::Result<bool> HasDocument(std::string_view text);

// A mapping key's text; empty for a key that is not a scalar.
std::string KeyOf(const YAML::Node& key);

// The line of node, counted from 1.
inline int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

}  // namespace corvath::settings
