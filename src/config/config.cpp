/*
 * Turns a command line into Options, or into a message and an exit status. The Parser constructor
 * registers its listed flags twice: with CLI11, which writes values into the parser's own Options,
 * and in a table that feeds the usage listing, the manual page and the handling of empty values.
 * Parsing rewrites the arguments, runs CLI11, maps its exceptions to short messages, refuses
 * leftover words and only then looks at the long help flags. Each call of the free Parse builds a
 * new Parser, so no value carries over. The scrape options are checked in a separate step that
 * needs a logger.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "pkg/format/duration.h"
#include "pkg/format/format.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/http.h"

namespace corvath::config {
namespace {

constexpr const char* kHelpText = "Show context-sensitive help (also try --help-long and --help-man).";

// CheckScrapeOptions skips an empty address, so a reset to this value cannot cause another warning
// on a second call.
std::string ScrapeUriDefault() { return ""; }

// What the usage listing needs to know about a flag, in registration order.
struct FlagInfo {
  // Without the leading dashes, as IsValueFlag compares it.
  std::string name;
  // 0 when the flag has no short form.
  char shortName = 0;
  std::string help;
  std::string placeholder;  // empty for switches
  // True only when a value must follow. A flag with an optional value keeps false here and carries
  // a placeholder in brackets.
  bool takesValue = false;
};

// Builds CLI11's comma-separated name list: 's' and "scrape_uri" give "-s,--scrape_uri", and a
// short name of 0 gives the long form alone.
std::string Names(char shortName, const std::string& name) {
  std::string names;
  if (shortName) names = std::string("-") + shortName + ",";
  return names + "--" + name;
}

std::string InvalidValue(const std::string& name, const std::string& value, const std::string& why) {
  return fmt::format("invalid value {} for flag '--{}': {}", format::Quote(value), name, why);
}

// How the listing shows a flag's value: "=VALUE", or " [VALUE]" when it may be left out.
std::string ValueOf(const FlagInfo& f) {
  // Gives "=100" for --rate_limit_size and " [FILE]" for --check-config; a plain switch gets
  // nothing.
  if (f.takesValue) return "=" + f.placeholder;
  return f.placeholder.empty() ? "" : " " + f.placeholder;
}

// Base name of the path the program was started by.
std::string BaseName(const char* argv0) {
  // A null or empty argv0 ends as "corvath". Trailing slashes go first, so "/usr/bin/tool/" gives
  // "tool", and a path of slashes alone stays "/".
  std::string path = argv0 ? argv0 : "";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash != std::string::npos && path.size() > 1) path = path.substr(slash + 1);
  return path.empty() ? "corvath" : path;
}

// One parse of one command line into its own Options. The flags bind to the
// members, so the parser neither moves nor copies.
class Parser {
 public:
  explicit Parser(const char* argv0) : app_("", BaseName(argv0)) {
    // Positional words and unknown flags land in the extras, where Parse
    // turns them into clear messages.
    app_.allow_extras(true);
    // The help flag is not registered through an Add method, so its table entry is made by hand.
    app_.set_help_flag(Names('h', "help"), kHelpText);
    flags_.push_back({"help", 'h', kHelpText, "", false});
    // The two long forms are left out of flags_, so neither listing has a row for them. They only
    // set a bool that Parse reads after a successful run, so a malformed line fails first.
    app_.add_flag("--help-long", helpLong_)->group("");
    app_.add_flag("--help-man", helpMan_)->group("");

    AddString("scrape_uri", 's', "Scrape URI", &options_.ScrapeUri);
    AddBool("insecure", "Ignore server certificate if using https, Default: false.", &options_.Insecure);
    AddString("config", 'c', "Configuration file", &options_.ConfigPath);
    AddDuration("rate_limit_interval", "rate limit interval", &options_.RateLimitInterval);
    AddInt("rate_limit_size", "rate limit size", &options_.RateLimitSize);
    AddBool("use_ratelimit", "use rate limit", &options_.UseRateLimit);
    AddList("web.listen-address", "HOST:PORT",
            "Address to listen on (repeatable), above the file's listen, address and port",
            &options_.ListenAddresses);
    AddString("log.path", 0, "Log file, above the file's log.log_path; stderr: standard error",
              &options_.LogPath);
    AddSwitch("version", "Show the version and end", &options_.ShowVersion);
    AddOptionalValue("check-config", "FILE",
                     "Check the configuration file (FILE, else --config) and end",
                     &options_.CheckConfig, &options_.CheckConfigPath);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  ParseOutcome Parse(const std::vector<std::string>& args);

 private:
  // The value's current content is the default the listing shows. Help
  // texts are shown as given.
  void AddString(const std::string& name, char shortName, const std::string& help, std::string* value);
  void AddBool(const std::string& name, const std::string& help, bool* value);
  void AddInt(const std::string& name, const std::string& help, int64_t* value);
  void AddDuration(const std::string& name, const std::string& help, std::chrono::nanoseconds* value);
  // Given once per value.
  void AddList(const std::string& name, const std::string& placeholder, const std::string& help,
               std::vector<std::string>* values);
  // A switch without a --no- form.
  void AddSwitch(const std::string& name, const std::string& help, bool* value);
  // A switch that may be followed by one value.
  void AddOptionalValue(const std::string& name, const std::string& placeholder, const std::string& help, bool* given,
                        std::string* value);

  bool IsValueFlag(const std::string& name) const;
  std::string Usage() const;
  std::string ManPage() const;

  // CLI11 and the callbacks hold references and pointers into this member. It starts at the
  // defaults, and a successful Parse returns a copy.
  Options options_;
  CLI::App app_;
  std::vector<FlagInfo> flags_;
  bool helpLong_ = false;
  bool helpMan_ = false;
};

void Parser::AddString(const std::string& name, char shortName, const std::string& help, std::string* value) {
  std::string placeholder = value->empty() ? "" : format::Quote(*value);
  // An empty default is shown as the name in capitals: scrape_uri gives SCRAPE_URI. Without a dot
  // rfind returns npos, and npos + 1 wraps to 0, which takes the whole name.
  if (placeholder.empty()) {
    // A dotted name is shown by its last part: --log.path=PATH.
    for (char c : name.substr(name.rfind('.') + 1)) placeholder += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  app_.add_option(Names(shortName, name), *value, help)->type_name(placeholder);
  flags_.push_back({name, shortName, help, placeholder, true});
}

void Parser::AddBool(const std::string& name, const std::string& help, bool* value) {
  // The "!" makes --no-NAME store false. The listings show only the positive form.
  app_.add_flag("--" + name + ",!--no-" + name, *value, help);
  flags_.push_back({name, 0, help, "", false});
}

void Parser::AddInt(const std::string& name, const std::string& help, int64_t* value) {
  std::string placeholder = std::to_string(*value);
  // Taken as text and converted here, so that the messages have the form of InvalidValue. The
  // value is assigned after all checks, and a refused text leaves the default.
  app_.add_option_function<std::string>(
          "--" + name,
          [name, value](const std::string& text) {
            int64_t parsed = 0;
            const char* begin = text.data();
            const char* end = text.data() + text.size();
            // from_chars reads a minus but no plus, so one plus is skipped by hand: "+5" gives 5.
            // "+-5" would then read as -5, which the last condition below refuses.
            if (begin != end && *begin == '+') ++begin;
            auto [ptr, ec] = std::from_chars(begin, end, parsed);
            if (ec == std::errc::result_out_of_range) throw CLI::ValidationError(InvalidValue(name, text, "out of range"));
            // from_chars stops at the first character it cannot use, so "12x" is caught by ptr !=
            // end.
            if (ec != std::errc() || ptr != end || text.empty() || (begin != text.data() && *begin == '-')) {
              throw CLI::ValidationError(InvalidValue(name, text, "not an integer"));
            }
            *value = parsed;
          },
          help)
      ->type_name(placeholder);
  flags_.push_back({name, 0, help, placeholder, true});
}

void Parser::AddDuration(const std::string& name, const std::string& help, std::chrono::nanoseconds* value) {
  std::string placeholder = format::FormatDuration(*value);
  app_.add_option_function<std::string>(
          "--" + name,
          [name, value](const std::string& text) {
            auto parsed = format::ParseDuration(text);
            // The reason in the message is ParseDuration's own error text.
            if (!parsed) throw CLI::ValidationError(InvalidValue(name, text, parsed.error().Text()));
            *value = *parsed;
          },
          help)
      ->type_name(placeholder);
  flags_.push_back({name, 0, help, placeholder, true});
}

void Parser::AddList(const std::string& name, const std::string& placeholder, const std::string& help,
                     std::vector<std::string>* values) {
  // expected(1) makes each use take one value, where a vector option would otherwise also take the
  // words after it. TakeAll keeps the values of repeated uses.
  app_.add_option("--" + name, *values, help)
      ->type_name(placeholder)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  flags_.push_back({name, 0, help, placeholder, true});
}

void Parser::AddSwitch(const std::string& name, const std::string& help, bool* value) {
  app_.add_flag("--" + name, *value, help);
  flags_.push_back({name, 0, help, "", false});
}

void Parser::AddOptionalValue(const std::string& name, const std::string& placeholder, const std::string& help,
                              bool* given, std::string* value) {
  // given tells a bare --check-config from an absent one, as the path can be empty in both cases.
  app_.add_option_function<std::vector<std::string>>(
          "--" + name,
          [given, value](const std::vector<std::string>& texts) {
            *given = true;
            if (!texts.empty()) *value = texts.back();
          },
          help)
      ->expected(0, 1)
      ->type_name(placeholder);
  // takesValue stays false, so Parse does not split a trailing "=" off this flag.
  flags_.push_back({name, 0, help, "[" + placeholder + "]", false});
}

// An unknown name gives false, so "--nope=" goes to CLI11 unchanged and is reported later as an
// unknown flag.
bool Parser::IsValueFlag(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.takesValue;
  }
  return false;
}

// Manual page in roff for --help-man.
std::string Parser::ManPage() const {
  const std::string name = app_.get_name();
  std::string out =
      fmt::format(".TH {} 1\n.SH NAME\n{}\n.SH SYNOPSIS\n.TP\n\\fB{} [<flags>]\\fR\n.SH OPTIONS\n", name, name, name);
  for (const auto& f : flags_) {
    out += ".TP\n\\fB";
    if (f.shortName) out += fmt::format("-{}, ", f.shortName);
    out += "--" + f.name + ValueOf(f);
    out += "\\fR\n" + f.help + "\n";
  }
  return out;
}

std::string Parser::Usage() const {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& f : flags_) {
    // The four spaces are as wide as "-h, ", which keeps the long names in one column.
    std::string left = f.shortName ? fmt::format("-{}, ", f.shortName) : "    ";
    left += "--" + f.name + ValueOf(f);
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), f.help);
  }
  // Long flag columns push their help text onto the next line.
  constexpr size_t kMaxColumn = 30;
  // Example: the quoted default of --config makes its column 40 wide, so width is cut to 30 and
  // that help text moves to the next line after 34 spaces. --rate_limit_size=100 takes 25 and gets
  // 7 spaces, so its help also starts at column 34.
  width = std::min(width, kMaxColumn);
  std::string out = fmt::format("usage: {} [<flags>]\n\nFlags:\n", app_.get_name());
  for (const auto& [left, help] : rows) {
    out += "  " + left;
    if (left.size() > width) {
      out += "\n" + std::string(width + 4, ' ');
    } else {
      out += std::string(width - left.size() + 2, ' ');
    }
    out += help + "\n";
  }
  out += "\n";
  return out;
}

ParseOutcome Parser::Parse(const std::vector<std::string>& args) {
  const std::string name = app_.get_name();
  // Both helpers leave the options at their defaults, since the process is to end.
  auto failure = [&](const std::string& what) {
    return ParseOutcome{true, 1, fmt::format("{}: error: {}, try --help\n", name, what), {}};
  };
  auto help = [](std::string text) { return ParseOutcome{true, 0, std::move(text), {}}; };

  // An empty value after "=" is a value; the parser would call it missing.
  std::vector<std::string> tokens;
  tokens.reserve(args.size() + 1);
  bool afterSeparator = false;
  for (const auto& arg : args) {
    if (arg == "--") afterSeparator = true;
    // "--log.path=" becomes "--log.path" and an empty word. A match has at least three characters,
    // so size() - 3 cannot wrap. "--config=a=" is left alone, as "config=a" is no flag name. Words
    // after a bare "--" are not touched.
    if (!afterSeparator && arg.starts_with("--") && arg.ends_with("=") && IsValueFlag(arg.substr(2, arg.size() - 3))) {
      tokens.push_back(arg.substr(0, arg.size() - 1));
      tokens.emplace_back();
      continue;
    }
    tokens.push_back(arg);
  }
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());

  // CLI11's parse exceptions derive from ParseError, so the specific handlers must stand before
  // it; otherwise --help would end with status 1.
  try {
    app_.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return help(Usage());
  } catch (const CLI::ValidationError& e) {
    return failure(e.what());
  } catch (const CLI::ArgumentMismatch& e) {
    std::string text = e.what();
    auto colon = text.find(':');
    std::string flag = colon == std::string::npos ? text : text.substr(0, colon);
    // The cases are told apart by the wording of CLI11's messages, so check these words when the
    // library changes. Other wordings are passed on whole.
    if (text.find("missing") != std::string::npos) return failure(fmt::format("expected argument for flag '{}'", flag));
    if (text.find("At Most") != std::string::npos) return failure(fmt::format("flag '{}' cannot be repeated", flag));
    return failure(text);
  } catch (const CLI::ConversionError& e) {
    // "Could not convert: --insecure = maybe"
    std::string text = e.what();
    auto colon = text.find(": ");
    auto equals = text.find(" = ");
    // For the example above the colon is at 17 and the equals part at 29, which leaves ten
    // characters, "--insecure", and the value "maybe". The first " = " counts, so a value may
    // contain another.
    if (colon == std::string::npos || equals == std::string::npos || equals < colon) return failure(text);
    std::string flag = text.substr(colon + 2, equals - colon - 2);
    return failure(fmt::format("invalid value {} for flag '{}'", format::Quote(text.substr(equals + 3)), flag));
  } catch (const CLI::ParseError& e) {
    return failure(e.what());
  }

  for (const auto& extra : app_.remaining()) {
    if (extra == "--") continue;
    // Only the first leftover is reported. "--nope=3" is named as "--nope" and "-xyz" as "-x",
    // while a lone "-" counts as an unexpected word.
    if (extra.starts_with("--")) return failure(fmt::format("unknown long flag '{}'", extra.substr(0, extra.find('='))));
    if (extra.size() > 1 && extra[0] == '-') return failure(fmt::format("unknown short flag '{}'", extra.substr(0, 2)));
    return failure(fmt::format("unexpected {}", extra));
  }
  // With both long help flags given, the manual page wins.
  if (helpMan_) return help(ManPage());
  if (helpLong_) return help(Usage());
  return ParseOutcome{false, 0, {}, options_};
}

}  // namespace

ParseOutcome Parse(const char* argv0, const std::vector<std::string>& args) {
  Parser parser(argv0);
  return parser.Parse(args);
}

ParseOutcome ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // With argc 0 there is no argv[0] to read; the null pointer makes BaseName fall back to its
  // fixed name.
  return Parse(argc > 0 ? argv[0] : nullptr, args);
}

void CheckScrapeOptions(Options& options, logger::Logger& log) {
  // Empty means no address was given, so there is nothing to validate.
  if (!options.ScrapeUri.empty()) {
    if (auto valid = utils::ValidateURI(options.ScrapeUri); !valid) {
      log.Warn(fmt::format("Invalid scrape uri: {}", valid.error().Text()));
      log.Warn(fmt::format("Use default scrape uri: {}", ScrapeUriDefault()));
      options.ScrapeUri = ScrapeUriDefault();
    }
  }
  // This only warns; the option keeps its value.
  if (options.Insecure) log.Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace corvath::config
