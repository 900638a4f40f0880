#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/config.h"
#include "pkg/errors/errors.h"

namespace corvath::settings {

// Something wrong with the file, at a line of it (0: not tied to one).
struct Problem {
  int line = 0;
  std::string text;
};

// What decoding noticed besides the values, for checking a file before it
// is used: the keys no reader knows, and where each known key stands.
struct Notes {
  std::vector<Problem> unknownKeys;
  // Values of the wrong type, each "cannot unmarshal ..." at its line.
  std::vector<Problem> typeErrors;
  // "engine.mode" -> its line; an entry of engines as "engines[1]".
  std::map<std::string, int, std::less<>> lines;

  int LineOf(std::string_view key) const;
};

// Decodes the first YAML document of text in place. Keys the text lacks keep
// their values, unknown keys are ignored, null values keep theirs. A value of
// the wrong type keeps that key's value while every other key is stored, and
// the error names it ("yaml: unmarshal errors:\n  line 2: cannot unmarshal
// !!str `8080` into int64"). Text that is not YAML stores nothing; a top level
// that is not a mapping is an error; an empty text stores nothing and is fine.
// notes, when given, is told of unknown keys and of each key's line.
errors::Result<> DecodeConfig(std::string_view text, exporter::Config& cfg, Notes* notes = nullptr);

}  // namespace corvath::settings
