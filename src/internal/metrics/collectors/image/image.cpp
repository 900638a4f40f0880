/*
 * Turns the engine's image listing into Image records and defines the metric families drawn from
 * them. Parse hands JSON to ReadJSONListing, which builds records with ReadImage and drops
 * repeated IDs, and hands a text table to parseTextOutput, which reads its rows with
 * parseImageLine. ReadRestListing uses the JSON reader alone. All these paths fill Status::Images,
 * the vector kKind names as the source of records. parseRepoTag needs the pattern that NewParser
 * stores, so parsers are made there.
 */
#include "internal/metrics/collectors/image/image.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <unordered_set>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::image {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

Image ReadImage(const defaultParser& parser, object obj) {
  Image img;
  core::ReadString(obj, "Id", img.ID);
  core::ReadString(obj, "ParentId", img.ParentID);
  core::ReadString(obj, "Digest", img.Digest);
  if (auto v = core::JSONField(obj, "Names"); v && v->is_array()) {
    for (element name : core::JSONArray(*v)) {
      auto s = core::JSONString(name);
      if (!s) continue;
      img.Names.emplace_back(*s);
      // The first name that yields a repository sets both fields; later names only join Names.
      // With "app:1" and "app:2" listed, the record gets repository "app" and tag "1". An image
      // without names leaves both empty.
      if (img.Repository.empty()) std::tie(img.Repository, img.Tag) = parser.parseRepoTag(*s);
    }
  }
  core::ReadInt(obj, "Size", img.Size);
  core::ReadInt(obj, "SharedSize", img.SharedSize);
  core::ReadInt(obj, "VirtualSize", img.VirtualSize);
  core::ReadInt(obj, "Containers", img.Containers);
  core::ReadTime(obj, "Created", img.Created, core::TimeForms::TextOrSeconds);
  return img;
}

void parseTextOutput(std::string_view output, Status& status) {
  core::ReadTableLines(output, "REPOSITORY", status.Images, parseImageLine);
}

using Value = std::optional<double>;
constexpr prometheus::ValueType kGauge = prometheus::ValueType::Gauge;

constexpr std::string_view kInfoNames[] = {"id", "repository", "tag", "digest", "parent_id"};
constexpr std::string_view kImageNames[] = {"id", "repository", "tag"};
// The values pair with kInfoNames by position, so change both lists together. IDs are cut only for
// the labels: the record keeps them whole, and ReadJSONListing compares them whole.
constexpr core::LabelSet<Image> kInfo{kInfoNames, [](const Image& i) {
  return core::LabelValues(core::TruncateID(i.ID), i.Repository, i.Tag, i.Digest, core::TruncateID(i.ParentID));
}};
constexpr core::LabelSet<Image> kImage{kImageNames, [](const Image& i) {
  return core::LabelValues(core::TruncateID(i.ID), i.Repository, i.Tag);
}};

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Image> kFamilies[] = {
    {"info", "Image information", kGauge, kInfo, 0, core::One<Image>},
    {"size", "Image size", kGauge, kImage, 1, [](const Image& i) -> Value { return static_cast<double>(i.Size); }},
    {"created_seconds", "Image creation time in seconds since epoch", kGauge, kImage, 2,
     [](const Image& i) -> Value { return core::UnixSeconds(i.Created); }},
};

}  // namespace

std::unique_ptr<Parser> NewParser() {
  // Plain new, because the constructor is private and std::make_unique is not a friend.
  std::unique_ptr<defaultParser> parser(new defaultParser());
  // Byte-wise matching, so names that are not valid UTF-8 split the same way.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  parser->patterns.emplace("repoTag", std::make_unique<RE2>("([^:]+):(.+)", options));
  return parser;
}

std::pair<std::string, std::string> defaultParser::parseRepoTag(std::string_view name) const {
  // The lookup is not checked: it relies on NewParser having stored a pattern under exactly this
  // key.
  const RE2& repoTag = *patterns.find("repoTag")->second;
  std::string repository, tag;
  // "library/nginx:1.25" gives "library/nginx" and "1.25"; plain "nginx" has no colon and takes
  // the fallback below.
  if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), repoTag, &repository, &tag)) {
    return {std::move(repository), std::move(tag)};
  }
  return {std::string(name), "<none>"};
}

errors::Result<Image> parseImageLine(std::string_view line) {
  auto read = core::TableFields(line, 3, "image");
  if (!read) return errors::Fail(read.error());
  const auto& fields = *read;
  Image img;
  img.Repository = fields[0];
  img.Tag = fields[1];
  img.ID = fields[2];
  // A row with three or four fields keeps Size 0. So does a size text that cannot be read, which
  // does not cost the row.
  if (fields.size() >= 5) {
    if (auto size = parseSizeToBytes(fields.back())) img.Size = *size;
  }
  return img;
}

errors::Result<int64_t> parseSizeToBytes(std::string_view text) {
  if (text.empty() || text == "0B") return 0;
  std::string lowered = core::ToLower(core::TrimSpace(text));
  size_t run = lowered.find_first_not_of("0123456789.");
  if (run == std::string::npos) run = lowered.size();
  // Catches text that starts with a unit, such as "MB", and text of blanks alone, which is not
  // empty until it has been trimmed.
  if (run == 0) return errors::Fail("no numeric value found");
  // number and unit are views into lowered, so it must stay alive and unchanged while they are
  // used.
  std::string_view number(lowered.data(), run);
  std::string_view unit = std::string_view(lowered).substr(run);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // "1.2.3" passes the character scan, but from_chars stops after "1.2"; comparing end with the
  // end of the text turns that into an error.
  if (ec != std::errc() || end != number.data() + number.size()) {
    return errors::Fail(fmt::format("invalid numeric value \"{}\"", number));
  }
  double factor = 0;
  if (unit.empty() || unit == "b") {
    factor = 1;
  } else if (unit == "kb") {
    factor = 1e3;
  } else if (unit == "mb") {
    factor = 1e6;
  } else if (unit == "gb") {
    factor = 1e9;
  }
  // "1.5kB" arrives here as 1.5 and "kb", giving 1.5 * 1000 = 1500.
  return core::TruncateToInt64(value * factor);
}

errors::Result<Status> defaultParser::ReadJSONListing(std::string_view output) const {
  core::JSONParser parser;
  auto status =
      core::ReadObjectListing(parser, output, &Status::Images, [&](object obj) { return ReadImage(*this, obj); });
  if (!status) return status;
  // The tool lists an image once per name, each time whole: the repeats
  // would be the same series again, which fails the whole exposition. The
  // REST service lists it once.
  std::unordered_set<std::string> seen;
  // Keeps the first record of each ID, while records without an ID all stay. The set holds copies
  // of the IDs because erase_if moves records within the vector as it goes.
  std::erase_if(status->Images, [&](const Image& img) { return !img.ID.empty() && !seen.insert(img.ID).second; });
  return status;
}

errors::Result<Status> defaultParser::Parse(std::string_view output) const {
  return core::ReadJSONOrTable<Status>(output, [this](std::string_view json) { return ReadJSONListing(json); },
                                       parseTextOutput);
}

errors::Result<Status> ReadRestListing(std::string_view answer) {
  // Only read after it is made, so one parser serves every thread.
  static const std::unique_ptr<Parser> parser = NewParser();
  auto status = parser->ReadJSONListing(answer);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse image listing"));
  return status;
}

// The extern declaration in the header gives this const external linkage; without it the object
// would be private to this file.
const core::KindDefinition<Status, Image> kKind{
    .subsystem = "image",
    .families = kFamilies,
    .records = &Status::Images,
    .countField = "images_count",
    .parsedLine = "Successfully parsed image data",
};

}  // namespace corvath::metrics::image
