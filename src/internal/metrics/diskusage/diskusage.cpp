/*
 * Reads the engine's disk usage into one Usage from either of two forms: the REST service's JSON
 * (ReadRestAnswer) or the tool's verbose text tables (ReadVerboseTables). The JSON path looks up
 * keys and tolerates missing values, which become unset numbers or empty texts. The table path
 * first cuts the output into three sections, then reads their rows word by word and rejects the
 * whole output at the first row it does not recognise. Sections hold views into the output, so the
 * text must outlive them; Usage gets copies.
 */
#include "internal/metrics/diskusage/diskusage.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>

#include "pkg/format/size.h"

namespace corvath::metrics::diskusage {
namespace {

namespace dom = simdjson::dom;

// --- the REST service's answer ---

std::optional<dom::element> Field(dom::object obj, std::string_view key) {
  dom::element v;
  if (obj.at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

std::string TextOf(dom::object obj, std::string_view key) {
  // A missing key and a value that is not a string both give an empty text; ReadRestAnswer later
  // drops records whose ID or volume name is empty.
  std::string_view s;
  if (auto v = Field(obj, key); v && v->get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  return {};
}

// A whole number of the answer; anything else counts as not given.
std::optional<int64_t> NumberOf(dom::object obj, std::string_view key) {
  auto v = Field(obj, key);
  if (!v) return std::nullopt;
  int64_t n = 0;
  if (v->get_int64().get(n) == simdjson::SUCCESS) return n;
  uint64_t u = 0;
  // Succeeds only for whole numbers above the int64 range: 9223372036854775808 is capped to
  // 9223372036854775807. A fraction such as 1.5 fails both reads and counts as not given.
  if (v->get_uint64().get(u) == simdjson::SUCCESS) return std::numeric_limits<int64_t>::max();
  return std::nullopt;
}

// The objects of the array under key; null (an empty Go slice) is none.
errors::Result<std::vector<dom::object>> ObjectsAt(dom::object answer, std::string_view key) {
  std::vector<dom::object> out;
  auto v = Field(answer, key);
  // A missing key is treated like null, so an answer without this list still reads, with no
  // records of that kind.
  if (!v || v->is_null()) return out;
  dom::array items;
  if (v->get_array().get(items) != simdjson::SUCCESS) return errors::Fail(fmt::format("\"{}\" is not an array", key));
  for (dom::element item : items) {
    dom::object obj;
    if (item.get_object().get(obj) != simdjson::SUCCESS) {
      return errors::Fail(fmt::format("an element of \"{}\" is not an object", key));
    }
    out.push_back(obj);
  }
  return out;
}

// --- the tool's tables ---
//
// The tool pads its columns per block of lines, and a command with a line
// break starts a new block: offsets under the header do not hold for every
// row. Every cell read has no spaces, though, or is the creation time, whose
// wordings are few; so rows are read as words from both ends.

using Words = std::vector<std::string_view>;

// Returns views into line, which must outlive them. A carriage return counts as a space, so CRLF
// endings do not change the words; a blank line gives none.
Words SplitWords(std::string_view line) {
  Words words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

// Column titles hold single spaces; two or more part them.
std::vector<std::string> HeaderTitles(std::string_view line) {
  std::vector<std::string> titles;
  std::string current;
  size_t spaces = 0;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      ++spaces;
      continue;
    }
    // A gap is judged when the next letter arrives, so leading and trailing spaces add nothing. In
    // "IMAGE ID   SIZE" the one space after IMAGE is kept and the three after ID close the title,
    // giving "IMAGE ID" and "SIZE".
    if (!current.empty() && spaces >= 2) titles.push_back(std::exchange(current, {}));
    else if (!current.empty() && spaces == 1) current += ' ';
    spaces = 0;
    current += c;
  }
  if (!current.empty()) titles.push_back(std::move(current));
  return titles;
}

std::optional<int64_t> CountOf(std::string_view w) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  // The word must be used up to its end: "12" is 12, while "12a", "-1" and an empty word are no
  // count.
  if (w.empty() || ec != std::errc() || end != w.data() + w.size() || n < 0) return std::nullopt;
  return n;
}

// How many words before end make a creation time ("Less than a second",
// "About a minute", "About an hour", "3 weeks"), 0 when they do not.
size_t CreatedWords(const Words& w, size_t end) {
  auto is = [&](size_t from, std::initializer_list<std::string_view> want) {
    if (end < want.size() || from != end - want.size()) return false;
    return std::equal(want.begin(), want.end(), w.begin() + static_cast<std::ptrdiff_t>(from));
  };
  // end is tested first because end - 4 is unsigned and would wrap when fewer words come before
  // it.
  if (end >= 4 && is(end - 4, {"Less", "than", "a", "second"})) return 4;
  if (end >= 3 && (is(end - 3, {"About", "a", "minute"}) || is(end - 3, {"About", "an", "hour"}))) return 3;
  static constexpr std::string_view kUnits[] = {"second", "seconds", "minutes", "hours", "days",
                                                "weeks",  "months",  "years"};
  if (end >= 2 && CountOf(w[end - 2]) && std::find(std::begin(kUnits), std::end(kUnits), w[end - 1]) != std::end(kUnits)) {
    return 2;
  }
  return 0;
}

bool IsShortID(std::string_view s) {
  // Exactly 12 characters of lower-case hex; ReadContainers relies on this to tell a row's first
  // line from a continuation.
  return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct Line {
  // Counted from 1 over the whole output, blank lines included, for error messages.
  size_t number;
  std::string_view text;
};

struct Section {
  Section(std::string_view t, std::vector<std::string_view> c) : title(t), columns(std::move(c)) {}

  std::string_view title;
  std::vector<std::string_view> columns;  // the titles the tool prints
  bool seen = false;
  // Unset until the first non-blank line after the title has matched columns; an empty section may
  // leave it so.
  std::optional<Line> header;
  std::vector<Line> rows;

  std::string At(size_t number, std::string_view what) const {
    return fmt::format("{} line {}: {}", title, number, what);
  }
};

// The tool's sizes always carry a unit ("0B", "702.6kB", "5MB").
std::optional<int64_t> SizeOf(std::string_view word) {
  // Refuses a bare "5", so a count standing where a size belongs is noticed.
  if (word.empty() || word.back() != 'B') return std::nullopt;
  auto bytes = format::ParseSize(word);
  if (!bytes || *bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*bytes);
}

// Splits output into its three sections, each with its header and rows.
errors::Result<> ReadSections(std::string_view output, std::array<Section, 3>& sections) {
  Section* current = nullptr;
  size_t number = 0;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    ++number;
    auto words = SplitWords(line);
    // Blank lines are dropped here, so stored rows have at least one word; ReadContainers needs
    // that for w.front().
    if (words.empty()) continue;
    // A title line reads as a single title, since its words are one space apart. Testing for it
    // before the header and rows lets a title end the section before it, in whatever order the
    // sections come.
    auto titled = std::find_if(sections.begin(), sections.end(), [&](const Section& s) {
      return HeaderTitles(line) == std::vector<std::string>{std::string(s.title)};
    });
    if (titled != sections.end()) {
      if (titled->seen) return errors::Fail(fmt::format("line {}: \"{}\" a second time", number, titled->title));
      titled->seen = true;
      current = &*titled;
      continue;
    }
    if (!current) return errors::Fail(fmt::format("line {}: outside the tables", number));
    if (!current->header) {
      auto titles = HeaderTitles(line);
      // Names, order and number must all match: the row readers place words by these columns, so a
      // changed table fails here instead of shifting values.
      if (!std::equal(titles.begin(), titles.end(), current->columns.begin(), current->columns.end())) {
        return errors::Fail(current->At(number, "not the header of its columns"));
      }
      current->header = Line{number, line};
    } else {
      current->rows.push_back(Line{number, line});
    }
  }
  for (const auto& s : sections) {
    // The title is required even when the section is empty.
    if (!s.seen) return errors::Fail(fmt::format("no \"{}\"", s.title));
    if (!s.header && !s.rows.empty()) return errors::Fail(fmt::format("{} no header", s.title));
  }
  return {};
}

// REPOSITORY TAG ID, the creation time, then the four sizes and counts.
errors::Result<> ReadImages(const Section& s, Usage& usage) {
  for (const auto& [number, text] : s.rows) {
    auto w = SplitWords(text);
    const size_t n = w.size();
    // A row is 3 leading words, the creation time and 4 trailing words, so the time must take n -
    // 7 of them: "3 weeks" goes with n = 9, "Less than a second" with n = 11. The minimum of 9
    // also keeps the indexes below in range.
    if (n < 9 || CreatedWords(w, n - 4) != n - 7) return errors::Fail(s.At(number, "not an image row"));
    if (!IsShortID(w[2])) return errors::Fail(s.At(number, fmt::format("\"{}\" is not an image ID", w[2])));
    auto shared = SizeOf(w[n - 3]);
    auto unique = SizeOf(w[n - 2]);
    if (!shared || !unique) return errors::Fail(s.At(number, "a size that is not one"));
    auto containers = CountOf(w[n - 1]);
    if (!containers) return errors::Fail(s.At(number, fmt::format("\"{}\" is not a count", w[n - 1])));
    usage.Images.push_back(Image{.ID = std::string(w[2]),
                                 .Repository = std::string(w[0]),
                                 .Tag = std::string(w[1]),
                                 .SharedSize = *shared,
                                 .UniqueSize = *unique,
                                 .Containers = *containers});
  }
  return {};
}

// The end of a container row: LOCAL VOLUMES SIZE CREATED STATUS NAMES.
struct RowEnd {
  int64_t size;
  std::string_view name;
};

std::optional<RowEnd> ReadRowEnd(const Words& w) {
  const size_t n = w.size();
  if (n < 6) return std::nullopt;
  const size_t created = CreatedWords(w, n - 2);
  // The second test leaves room for the volume count at sizeAt - 1.
  if (created == 0 || n < created + 4) return std::nullopt;
  // For "0 5MB 3 weeks running web" n is 6 and created is 2, so sizeAt is 1 (5MB) and the volume
  // count is at 0.
  const size_t sizeAt = n - 2 - created - 1;
  auto size = SizeOf(w[sizeAt]);
  if (!size || !CountOf(w[sizeAt - 1])) return std::nullopt;
  return RowEnd{*size, w[n - 1]};
}

errors::Result<> ReadContainers(const Section& s, Usage& usage) {
  // A command with a line break goes on at the start of the next line: the
  // row's end is on the last line it runs over.
  std::optional<std::pair<size_t, std::string_view>> open;  // line number, ID
  for (const auto& [number, text] : s.rows) {
    auto w = SplitWords(text);
    const bool startsRow = IsShortID(w.front());
    if (startsRow && open) return errors::Fail(s.At(open->first, "the row ends early"));
    if (!startsRow && !open) return errors::Fail(s.At(number, "no container ID"));
    if (startsRow) open.emplace(number, w.front());
    auto end = ReadRowEnd(w);
    // No end on this line is not an error yet: the command goes on, and the row stays open for the
    // next line.
    if (!end) continue;
    usage.Containers.push_back(Container{
        .ID = std::string(open->second), .Name = std::string(end->name), .RWSize = end->size, .RootFSSize = std::nullopt});
    open.reset();
  }
  if (open) return errors::Fail(s.At(open->first, "the row ends early"));
  return {};
}

// VOLUME NAME LINKS SIZE.
errors::Result<> ReadVolumes(const Section& s, Usage& usage) {
  for (const auto& [number, text] : s.rows) {
    auto w = SplitWords(text);
    // A row is exactly 3 words; the link count is checked but not kept.
    if (w.size() != 3 || !CountOf(w[1])) return errors::Fail(s.At(number, "not a volume row"));
    auto size = SizeOf(w[2]);
    if (!size) return errors::Fail(s.At(number, fmt::format("\"{}\" is not a size", w[2])));
    usage.Volumes.push_back(Volume{.Name = std::string(w[0]), .Size = *size});
  }
  return {};
}

}  // namespace

errors::Result<Usage> ReadRestAnswer(std::string_view answer) {
  // Owns the tree that the objects below point into, so it must live until usage is filled.
  dom::parser parser;
  dom::element doc;
  if (auto err = parser.parse(answer.data(), answer.size()).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(fmt::format("unreadable disk usage: {}", simdjson::error_message(err)));
  }
  dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return errors::Fail("unreadable disk usage: not a JSON object");
  auto images = ObjectsAt(obj, "Images");
  auto containers = ObjectsAt(obj, "Containers");
  auto volumes = ObjectsAt(obj, "Volumes");
  // The lists are checked before usage is built; the first failed one, in this order, gives the
  // error.
  for (auto* r : {&images, &containers, &volumes}) {
    if (!*r) return errors::Fail(errors::Wrap(r->error(), "unreadable disk usage"));
  }
  Usage usage;
  usage.Exact = true;
  for (dom::object o : *images) {
    usage.Images.push_back(Image{.ID = TextOf(o, "ImageID"),
                                 .Repository = TextOf(o, "Repository"),
                                 .Tag = TextOf(o, "Tag"),
                                 .SharedSize = NumberOf(o, "SharedSize"),
                                 .UniqueSize = NumberOf(o, "UniqueSize"),
                                 .Containers = NumberOf(o, "Containers")});
  }
  for (dom::object o : *containers) {
    usage.Containers.push_back(Container{.ID = TextOf(o, "ContainerID"),
                                         .Name = TextOf(o, "Names"),
                                         .RWSize = NumberOf(o, "RWSize"),
                                         .RootFSSize = NumberOf(o, "Size")});
  }
  for (dom::object o : *volumes) {
    usage.Volumes.push_back(Volume{.Name = TextOf(o, "VolumeName"), .Size = NumberOf(o, "Size")});
  }
  // Nothing can be said of what has no name.
  std::erase_if(usage.Images, [](const Image& i) { return i.ID.empty(); });
  std::erase_if(usage.Containers, [](const Container& c) { return c.ID.empty(); });
  std::erase_if(usage.Volumes, [](const Volume& v) { return v.Name.empty(); });
  return usage;
}

errors::Result<Usage> ReadVerboseTables(std::string_view output) {
  // The indexes used below depend on this order: images 0, containers 1, volumes 2.
  std::array<Section, 3> sections{
      Section("Images space usage:",
              {"REPOSITORY", "TAG", "IMAGE ID", "CREATED", "SIZE", "SHARED SIZE", "UNIQUE SIZE",
               "CONTAINERS"}),
      Section("Containers space usage:",
              {"CONTAINER ID", "IMAGE", "COMMAND", "LOCAL VOLUMES", "SIZE", "CREATED", "STATUS", "NAMES"}),
      Section("Local Volumes space usage:", {"VOLUME NAME", "LINKS", "SIZE"})};
  Usage usage;
  errors::Result<> read = ReadSections(output, sections);
  // Each reader runs only if the step before it succeeded; on failure the partly filled usage is
  // discarded.
  if (read) read = ReadImages(sections[0], usage);
  if (read) read = ReadContainers(sections[1], usage);
  if (read) read = ReadVolumes(sections[2], usage);
  if (!read) return errors::Fail(errors::Wrap(read.error(), "unreadable disk usage"));
  return usage;
}

}  // namespace corvath::metrics::diskusage
