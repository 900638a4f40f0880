// Placeholder until the command line lands.
#include "config/config.h"

#include <CLI/CLI.hpp>

namespace corvath::config {
namespace {
CLI::App* g_app = nullptr;
std::string g_scrapeUri;
bool g_insecure = false;
}  // namespace
CLI::App& App() { return *g_app; }
void InitFlags(const char*) { g_app = new CLI::App(); }
void ParseCommandLine(int, char**) {}
void CheckScrapeOptions() {}
std::string& ScrapeUriFlag() { return g_scrapeUri; }
bool InsecureFlag() { return g_insecure; }
}  // namespace corvath::config
