/*
 * Reads a configuration file in three ways that differ in how they treat trouble.
 * LoadConfigFromFile tests that it is readable YAML of the right shape, Load logs a failure and
 * carries on, and ReviewFile collects the problems. The last two start from kDefaultConfig, decode
 * over it and pass the record to Check.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include <yaml-cpp/yaml.h>

#include "internal/settings/settings.h"

namespace corvath::settings {

errors::Result<> LoadConfigFromFile(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return errors::Fail(text.error());
  YAML::Node doc;
  try {
    doc = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return errors::Fail(std::string(e.what()));
  }
  // The record has no fields: any mapping decodes into it, nothing else does.
  if (!doc.IsDefined() || doc.IsNull() || doc.IsMap()) return {};
  return errors::Fail(fmt::format("yaml: cannot decode a {} into the configuration mapping",
                                  doc.IsSequence() ? "sequence" : "scalar"));
}

Settings Load(const std::string& path, logger::Logger& log) {
  Config written = kDefaultConfig;
  auto text = ReadConfigFile(path);
  if (!text) {
    log.Error(fmt::format("Failed to read config file: {}", text.error().Text()));
    log.Info("Use default config");
    return Check(written);
  }
  if (auto decoded = DecodeConfig(*text, written); !decoded) {
    log.Error(fmt::format("Failed to parse config file: {}", decoded.error().Text()));
    log.Info("Use default config");
    // written can differ from the defaults here: with a wrongly typed port beside a good address,
    // the address is kept and port stays 8080.
    return Check(written);
  }
  log.Info(fmt::format("Loaded config file from: {}", path));
  log.Info("CommonConfig file loaded");
  return Check(written);
}

Review ReviewFile(const std::string& path) {
  Config written = kDefaultConfig;
  auto text = ReadConfigFile(path);
  if (!text) return {Check(written), {{0, text.error().Text()}}};
  Notes notes;
  if (auto decoded = DecodeConfig(*text, written, &notes); !decoded && notes.typeErrors.empty()) {
    // Not YAML at all: nothing else can be said of it.
    return {Check(kDefaultConfig), {{0, decoded.error().Text()}}};
  }
  Review review{Check(written), std::move(notes.unknownKeys)};
  std::vector<Problem>& problems = review.problems;
  for (auto& e : notes.typeErrors) problems.push_back(std::move(e));
  // The line is found by exact text, so a failure's key must be spelled as DecodeConfig noted it;
  // otherwise it gets 0.
  for (const Failure& f : review.settings.failures) problems.push_back({notes.LineOf(f.key), f.error.Text()});
  // A problem without a line goes last.
  std::ranges::stable_sort(problems, [](const Problem& a, const Problem& b) {
    return (a.line == 0 ? INT32_MAX : a.line) < (b.line == 0 ? INT32_MAX : b.line);
  });
  return review;
}

}  // namespace corvath::settings
