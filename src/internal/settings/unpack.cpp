/*
 * Fills the scrape settings from the same file whose other keys DecodeConfig reads. Unpack checks
 * that the file exists, reads it and makes sure it holds a document, then lets DecodeSettings work
 * on a copy that replaces record on success.
 */
#include "internal/settings/unpack.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/settings/file.h"
#include "internal/settings/yaml.h"
#include "pkg/files/files.h"

namespace corvath::settings {

errors::Result<> DecodeSettings(std::string_view text, config::Settings& settings) {
  auto root = LoadFirstDocument(text);
  if (!root) return errors::Fail(root.error());
  Decoder d;
  if (!d.Mapping(*root, "config.Settings")) return d.Result();
  if (root->IsNull()) return {};
  for (const auto& pair : *root) {
    const std::string key = KeyOf(pair.first);
    if (key == "scrape_uri") d.String(pair.second, settings.ScrapeUri);
    else if (key == "insecure") d.Bool(pair.second, settings.Insecure);
  }
  return d.Result();
}

errors::Result<> Unpack(const std::string& path, config::Settings& record, logger::Logger& log) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log.Error(fmt::format("{} file not found", path));
    log.Debug("Use default config");
    return {};
  }
  auto text = ReadConfigFile(path);
  if (!text) {
    // A failure to open is logged here as well as returned; other read failures are just returned.
    if (errors::Is(text.error(), files::ErrOpen())) log.Error("Failed to open config file: " + text.error().Text());
    return errors::Fail(text.error());
  }
  auto present = HasDocument(*text);
  if (!present) return errors::Fail(present.error());
  // Has to come before decoding: DecodeSettings takes a text without documents for a null root and
  // reports success.
  if (!*present) return errors::Fail("EOF");
  // Decoded into a copy: after a failure the caller goes on with the values
  // it had, as its "Use default config" line says.
  config::Settings decoded = record;
  if (auto ok = DecodeSettings(*text, decoded); !ok) return ok;
  record = std::move(decoded);
  return {};
}

}  // namespace corvath::settings
