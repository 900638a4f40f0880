#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace CLI {
class App;
}

namespace corvath::config {

// The engine-scrape settings; carried, consulted by no scrape.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The command-line parser every package registers its flags on. Its name is
// the base name of argv[0], set by InitFlags.
CLI::App& App();

// Creates the parser and registers --scrape_uri and --insecure. Calling it
// again starts over with a fresh parser and default values; the other
// packages' InitFlags must then run again too.
void InitFlags(const char* argv0);

// Flag registration on App(), so that every package's flags print and fail
// the same way. The variable's current value is the default. Help texts are
// shown as given.
void AddStringFlag(const std::string& name, char shortName, const std::string& help, std::string* value);
void AddBoolFlag(const std::string& name, const std::string& help, bool* value);
void AddIntFlag(const std::string& name, const std::string& help, int64_t* value);
void AddDurationFlag(const std::string& name, const std::string& help, std::chrono::nanoseconds* value);
// Gives --help its short letter.
void SetHelpShortFlag(char shortName);

// What parsing decided: go on, or end the process with status after
// writing message to standard error.
struct ParseOutcome {
  bool exit = false;
  int status = 0;
  std::string message;
};

// Parses args (the arguments after the program name) against App().
// Never ends the process itself.
ParseOutcome Parse(const std::vector<std::string>& args);

// The usage listing --help prints.
std::string Usage();

// Parses the command line. Ends the process on --help (status 0, usage on
// stderr) and on a malformed command line (status 1,
// "<app>: error: <what>, try --help" on stderr).
void ParseCommandLine(int argc, char** argv);

// Checks --scrape_uri (an invalid one is logged and reset to the empty
// default) and warns about --insecure.
void CheckScrapeOptions();

// Values of the scrape flags after parsing (ScrapeUri may be reset by the
// scrape-option check).
std::string& ScrapeUriFlag();
bool InsecureFlag();

}  // namespace corvath::config
