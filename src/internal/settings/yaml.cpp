/*
 * Turns yaml-cpp nodes into typed values. The scalar methods of Decoder ask KindOf what a node is,
 * then store it, leave the target alone for null, or record a mismatch through TypeError. Errors
 * pile up in errors_ across calls and Result joins them into one failure, so callers can go on
 * after a bad value and must ask for Result at the end. LoadFirstDocument and HasDocument wrap the
 * parser and turn its exceptions into error results.
 */
#include "internal/settings/yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>

#include "pkg/format/duration.h"

namespace corvath::settings {
namespace {

enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };

bool OneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

bool IsDecimalInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A bare prefix is refused, so 0x alone is not an integer. A character that is no hex digit counts
// as 99, above both bases in use, and fails the test; in base 8, 0o17 passes and 0o8 does not.
bool IsPrefixedInt(std::string_view s, std::string_view prefix, int base) {
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
  for (char c : s.substr(prefix.size())) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (digit >= base) return false;
  }
  return true;
}

// Wants a digit before or after the dot and, if there is an e, a digit after it: .5, 1. and 2e-3
// pass, while a lone dot, 1e and 1.2.3 do not.
bool IsFloat(std::string_view s) {
  if (OneOf(std::string(s), {".inf", ".Inf", ".INF", "+.inf", "-.inf", "-.Inf", "-.INF", "+.Inf", "+.INF", ".nan",
                             ".NaN", ".NAN"})) {
    return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

Kind KindOf(const YAML::Node& node) {
  if (node.IsNull()) return Kind::Null;
  if (node.IsSequence()) return Kind::Seq;
  if (node.IsMap()) return Kind::Map;
  const std::string& tag = node.Tag();
  const std::string& v = node.Scalar();
  // yaml-cpp tags a quoted scalar with !, so quoting settles the kind before the text is looked
  // at: "8080" in quotes is a string, which Int refuses, while plain 8080 goes on to the tests
  // below.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Kind::Str;
  if (tag == "tag:yaml.org,2002:int") return Kind::Int;
  if (tag == "tag:yaml.org,2002:bool") return Kind::Bool;
  if (tag == "tag:yaml.org,2002:float") return Kind::Float;
  if (OneOf(v, {"~", "null", "Null", "NULL", ""})) return Kind::Null;
  if (OneOf(v, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return Kind::Bool;
  }
  // Integers go first because IsFloat accepts plain digits too. A leading zero does not mean
  // octal: 010 is read as ten.
  if (IsDecimalInt(v) || IsPrefixedInt(v, "0x", 16) || IsPrefixedInt(v, "0o", 8)) return Kind::Int;
  if (IsFloat(v)) return Kind::Float;
  return Kind::Str;
}

std::string_view KindTag(Kind kind) {
  switch (kind) {
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::Str: return "!!str";
    case Kind::Seq: return "!!seq";
    case Kind::Map: return "!!map";
  }
  return "!!str";
}

std::optional<int64_t> ParseInt(std::string value) {
  bool negative = false;
  std::string_view s = value;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  // from_chars stops at the first character it cannot use, so ptr is tested as well as ec. A
  // scalar tagged !!int in the file gets here with its text unchecked, and 12ab is refused at this
  // point.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit int64_t, so it is answered directly instead
    // of being cast and negated. Without the minus sign the same digits are refused below.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

void Decoder::TypeError(const YAML::Node& node, std::string_view into) {
  Kind kind = KindOf(node);
  std::string value;
  if (kind != Kind::Seq && kind != Kind::Map) {
    value = node.Scalar();
    // Counted in bytes: ten are shown whole, while notanumber1, with eleven, becomes notanum... in
    // the message.
    if (value.size() > 10) value = value.substr(0, 7) + "...";
    value = " `" + value + "`";
  }
  errors_.push_back({LineOf(node), fmt::format("cannot unmarshal {}{} into {}", KindTag(kind), value, into)});
}

// True for null as well, so a caller that must tell null from a mapping tests IsNull itself, as
// DecodeBlock does.
bool Decoder::Mapping(const YAML::Node& node, std::string_view into) {
  if (node.IsNull() || node.IsMap()) return true;
  TypeError(node, into);
  return false;
}

void Decoder::String(const YAML::Node& node, std::string& out) {
  Kind kind = KindOf(node);
  if (kind == Kind::Null) return;
  if (kind == Kind::Seq || kind == Kind::Map) return TypeError(node, "string");
  out = node.Scalar();
}

void Decoder::Int(const YAML::Node& node, int64_t& out) {
  Kind kind = KindOf(node);
  if (kind == Kind::Null) return;
  if (kind == Kind::Int) {
    if (auto v = ParseInt(node.Scalar())) {
      out = *v;
      return;
    }
  }
  // Reached by a wrong kind, but also by an integer outside the range of int64_t.
  TypeError(node, "int64");
}

void Decoder::Bool(const YAML::Node& node, bool& out) {
  Kind kind = KindOf(node);
  if (kind == Kind::Null) return;
  if (kind == Kind::Bool) {
    out = OneOf(node.Scalar(), {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"});
    return;
  }
  TypeError(node, "bool");
}

void Decoder::Duration(const YAML::Node& node, std::chrono::nanoseconds& out) {
  Kind kind = KindOf(node);
  if (kind == Kind::Null) return;
  // A bare integer counts nanoseconds: 5 is stored as 5ns, while 5s is text and goes to
  // ParseDuration. A float such as 1.5 fits neither branch and is a type error.
  if (kind == Kind::Int) {
    if (auto v = ParseInt(node.Scalar())) {
      out = std::chrono::nanoseconds(*v);
      return;
    }
  } else if (kind == Kind::Str) {
    if (auto d = format::ParseDuration(node.Scalar())) {
      out = *d;
      return;
    }
  }
  TypeError(node, "time.Duration");
}

// Entries gather in a local list that replaces out at the end, so one nested list or mapping
// leaves out as it was. Null returns true without touching out; a null entry becomes an empty
// text.
bool Decoder::StringList(const YAML::Node& node, std::vector<std::string>& out) {
  if (node.IsNull()) return true;
  if (!node.IsSequence()) {
    TypeError(node, "[]string");
    return false;
  }
  std::vector<std::string> texts;
  for (const auto& entry : node) {
    if (!entry.IsScalar() && !entry.IsNull()) {
      TypeError(entry, "string");
      return false;
    }
    texts.push_back(entry.IsScalar() ? entry.Scalar() : std::string());
  }
  out = std::move(texts);
  return true;
}

errors::Result<> Decoder::Result() const {
  if (errors_.empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors_) text += fmt::format("\n  line {}: {}", e.line, e.text);
  return errors::Fail(text);
}

// The first document of text; a syntax error is given back as an error.
errors::Result<YAML::Node> LoadFirstDocument(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Marks count lines from 0, hence the + 1 below; a null mark has no line to name.
    if (e.mark.is_null()) return errors::Fail("yaml: " + e.msg);
    return errors::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return errors::Fail(std::string("yaml: ") + e.what());
  }
}

namespace {

// Handler that only notices whether the parser found a document.
class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

// True when text holds at least one YAML document (comments alone do not).
errors::Result<bool> HasDocument(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    IgnoreEvents events;
    // False when the stream ends before a document begins. The events are dropped, so no node tree
    // is built.
    return parser.HandleNextDocument(events);
  } catch (const YAML::Exception& e) {
    return errors::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// A key that is itself a list or mapping reads as an empty name, which matches nothing in the key
// tables.
std::string KeyOf(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : std::string(); }

}  // namespace corvath::settings
