#pragma once

#include <string>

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

// Creates the parser and registers --scrape_uri and --insecure.
void InitFlags(const char* argv0);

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
