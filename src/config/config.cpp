#include "config/config.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "pkg/format/duration.h"
#include "pkg/format/format.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/http.h"

namespace corvath::config {
namespace {

constexpr const char* kHelpText = "Show context-sensitive help (also try --help-long and --help-man).";

// What the usage listing needs to know about a flag, in registration order.
struct FlagInfo {
  std::string name;
  char shortName = 0;
  std::string help;
  std::string placeholder;  // empty for switches
  bool takesValue = false;
};

struct State {
  std::unique_ptr<CLI::App> app;
  std::vector<FlagInfo> flags;
  bool helpLong = false;
  bool helpMan = false;
};

State& Flags() {
  // Never destroyed: the parser outlives every static that might log.
  static State* state = new State();
  return *state;
}

std::string ScrapeUriDefault() { return ""; }

std::string g_scrapeUri;
bool g_insecure = false;

std::string Names(char shortName, const std::string& name) {
  std::string names;
  if (shortName) names = std::string("-") + shortName + ",";
  return names + "--" + name;
}

std::string InvalidValue(const std::string& name, const std::string& value, const std::string& why) {
  return fmt::format("invalid value {} for flag '--{}': {}", format::Quote(value), name, why);
}

// Base name of the path the program was started by.
std::string BaseName(const char* argv0) {
  std::string path = argv0 ? argv0 : "";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash != std::string::npos && path.size() > 1) path = path.substr(slash + 1);
  return path.empty() ? "corvath" : path;
}

bool IsValueFlag(const std::string& name) {
  for (const auto& f : Flags().flags) {
    if (f.name == name) return f.takesValue;
  }
  return false;
}

// Manual page in roff for --help-man.
std::string ManPage() {
  const auto& app = *Flags().app;
  std::string out = fmt::format(".TH {} 1\n.SH NAME\n{}\n.SH SYNOPSIS\n.TP\n\\fB{} [<flags>]\\fR\n.SH OPTIONS\n",
                                app.get_name(), app.get_name(), app.get_name());
  for (const auto& f : Flags().flags) {
    out += ".TP\n\\fB";
    if (f.shortName) out += fmt::format("-{}, ", f.shortName);
    out += "--" + f.name;
    if (f.takesValue) out += "=" + f.placeholder;
    out += "\\fR\n" + f.help + "\n";
  }
  return out;
}

}  // namespace

CLI::App& App() {
  if (!Flags().app) InitFlags("corvath");
  return *Flags().app;
}

void InitFlags(const char* argv0) {
  State& st = Flags();
  st.app = std::make_unique<CLI::App>("", BaseName(argv0));
  st.flags.clear();
  st.helpLong = st.helpMan = false;
  // Positional words and unknown flags land in the extras, where Parse turns
  // them into clear messages.
  st.app->allow_extras(true);
  st.app->set_help_flag("--help", kHelpText);
  st.flags.push_back({"help", 0, kHelpText, "", false});
  st.app->add_flag("--help-long", st.helpLong)->group("");
  st.app->add_flag("--help-man", st.helpMan)->group("");

  g_scrapeUri = ScrapeUriDefault();
  g_insecure = false;
  AddStringFlag("scrape_uri", 's', "Scrape URI", &g_scrapeUri);
  AddBoolFlag("insecure", "Ignore server certificate if using https, Default: false.", &g_insecure);
}

void SetHelpShortFlag(char shortName) {
  State& st = Flags();
  App().set_help_flag(Names(shortName, "help"), kHelpText);
  for (auto& f : st.flags) {
    if (f.name == "help") f.shortName = shortName;
  }
}

void AddStringFlag(const std::string& name, char shortName, const std::string& help, std::string* value) {
  std::string placeholder = value->empty() ? "" : format::Quote(*value);
  if (placeholder.empty()) {
    for (char c : name) placeholder += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  App().add_option(Names(shortName, name), *value, help)->type_name(placeholder);
  Flags().flags.push_back({name, shortName, help, placeholder, true});
}

void AddBoolFlag(const std::string& name, const std::string& help, bool* value) {
  App().add_flag("--" + name + ",!--no-" + name, *value, help);
  Flags().flags.push_back({name, 0, help, "", false});
}

void AddIntFlag(const std::string& name, const std::string& help, int64_t* value) {
  std::string placeholder = std::to_string(*value);
  App()
      .add_option_function<std::string>(
          "--" + name,
          [name, value](const std::string& text) {
            int64_t parsed = 0;
            const char* begin = text.data();
            const char* end = text.data() + text.size();
            if (begin != end && *begin == '+') ++begin;
            auto [ptr, ec] = std::from_chars(begin, end, parsed);
            if (ec == std::errc::result_out_of_range) throw CLI::ValidationError(InvalidValue(name, text, "out of range"));
            if (ec != std::errc() || ptr != end || text.empty() || (begin != text.data() && *begin == '-')) {
              throw CLI::ValidationError(InvalidValue(name, text, "not an integer"));
            }
            *value = parsed;
          },
          help)
      ->type_name(placeholder);
  Flags().flags.push_back({name, 0, help, placeholder, true});
}

void AddDurationFlag(const std::string& name, const std::string& help, std::chrono::nanoseconds* value) {
  std::string placeholder = format::FormatDuration(*value);
  App()
      .add_option_function<std::string>(
          "--" + name,
          [name, value](const std::string& text) {
            auto parsed = format::ParseDuration(text);
            if (!parsed) throw CLI::ValidationError(InvalidValue(name, text, parsed.error().Text()));
            *value = *parsed;
          },
          help)
      ->type_name(placeholder);
  Flags().flags.push_back({name, 0, help, placeholder, true});
}

std::string Usage() {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& f : Flags().flags) {
    std::string left = f.shortName ? fmt::format("-{}, ", f.shortName) : "    ";
    left += "--" + f.name;
    if (f.takesValue) left += "=" + f.placeholder;
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), f.help);
  }
  // Long flag columns push their help text onto the next line.
  constexpr size_t kMaxColumn = 30;
  width = std::min(width, kMaxColumn);
  std::string out = fmt::format("usage: {} [<flags>]\n\nFlags:\n", App().get_name());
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

ParseOutcome Parse(const std::vector<std::string>& args) {
  CLI::App& app = App();
  const std::string name = app.get_name();
  auto failure = [&](const std::string& what) {
    return ParseOutcome{true, 1, fmt::format("{}: error: {}, try --help\n", name, what)};
  };

  // An empty value after "=" is a value; the parser would call it missing.
  std::vector<std::string> tokens;
  tokens.reserve(args.size() + 1);
  bool afterSeparator = false;
  for (const auto& arg : args) {
    if (arg == "--") afterSeparator = true;
    if (!afterSeparator && arg.starts_with("--") && arg.ends_with("=") && IsValueFlag(arg.substr(2, arg.size() - 3))) {
      tokens.push_back(arg.substr(0, arg.size() - 1));
      tokens.emplace_back();
      continue;
    }
    tokens.push_back(arg);
  }
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());

  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseOutcome{true, 0, Usage()};
  } catch (const CLI::ValidationError& e) {
    return failure(e.what());
  } catch (const CLI::ArgumentMismatch& e) {
    std::string text = e.what();
    auto colon = text.find(':');
    std::string flag = colon == std::string::npos ? text : text.substr(0, colon);
    if (text.find("missing") != std::string::npos) return failure(fmt::format("expected argument for flag '{}'", flag));
    if (text.find("At Most") != std::string::npos) return failure(fmt::format("flag '{}' cannot be repeated", flag));
    return failure(text);
  } catch (const CLI::ConversionError& e) {
    // "Could not convert: --insecure = maybe"
    std::string text = e.what();
    auto colon = text.find(": ");
    auto equals = text.find(" = ");
    if (colon == std::string::npos || equals == std::string::npos || equals < colon) return failure(text);
    std::string flag = text.substr(colon + 2, equals - colon - 2);
    return failure(fmt::format("invalid value {} for flag '{}'", format::Quote(text.substr(equals + 3)), flag));
  } catch (const CLI::ParseError& e) {
    return failure(e.what());
  }

  for (const auto& extra : app.remaining()) {
    if (extra == "--") continue;
    if (extra.starts_with("--")) return failure(fmt::format("unknown long flag '{}'", extra.substr(0, extra.find('='))));
    if (extra.size() > 1 && extra[0] == '-') return failure(fmt::format("unknown short flag '{}'", extra.substr(0, 2)));
    return failure(fmt::format("unexpected {}", extra));
  }
  if (Flags().helpMan) return ParseOutcome{true, 0, ManPage()};
  if (Flags().helpLong) return ParseOutcome{true, 0, Usage()};
  return {};
}

void ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = Parse(args);
  if (!outcome.exit) return;
  std::fputs(outcome.message.c_str(), stderr);
  std::fflush(stderr);
  std::exit(outcome.status);
}

void CheckScrapeOptions() {
  auto& log = logger::StandardLogger();
  if (!g_scrapeUri.empty()) {
    if (auto valid = utils::ValidateURI(g_scrapeUri); !valid) {
      log.Warn(fmt::format("Invalid scrape uri: {}", valid.error().Text()));
      log.Warn(fmt::format("Use default scrape uri: {}", ScrapeUriDefault()));
      g_scrapeUri = ScrapeUriDefault();
    }
  }
  if (g_insecure) log.Warn("Insecure mode enabled, this is not recommended for production use.");
}

std::string& ScrapeUriFlag() { return g_scrapeUri; }
bool InsecureFlag() { return g_insecure; }

}  // namespace corvath::config
