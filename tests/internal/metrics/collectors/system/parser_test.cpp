/*
 * Checks how the version texts are found in the system information and how two of them are
 * shortened. Parsing and shortening are separate steps: the parser stores the texts as they stand,
 * and the extract functions cut them later. Single values that are missing or of the wrong type
 * just stay empty, while a document of the wrong kind is an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/metrics/collectors/system/system.h"

namespace corvath::metrics::system {
namespace {

using ::testing::StartsWith;

// Texts are stored uncut, so the runtime version keeps its second line. A wrong type anywhere on
// the path gives an empty field and no error: the number 1.28 is not turned into text. Keys are
// case-sensitive, so "Version" under conmon is not taken for "version".
TEST(SystemParserTest, PicksTheFourVersionTexts) {
  struct Case {
    std::string name;
    std::string output;
    std::string api, buildah, conmon, runtime;
  } cases[] = {
      {"all four",
       R"({"host":{"buildahVersion":"1.28.2","conmon":{"version":"conmon version 2.1.6, commit: x"},
                   "ociRuntime":{"name":"runc","version":"runc version 1.1.5\ncommit: y"}},
           "version":{"APIVersion":"4.3.1","Version":"4.3.1"}})",
       "4.3.1", "1.28.2", "conmon version 2.1.6, commit: x", "runc version 1.1.5\ncommit: y"},
      {"null", "null", "", "", "", ""},
      {"empty object", "{}", "", "", "", ""},
      {"host is a string", R"({"host":"box","version":{"APIVersion":"4.3.1"}})", "4.3.1", "", "", ""},
      {"wrong types on the way",
       R"({"host":{"buildahVersion":1.28,"conmon":["version"],"ociRuntime":{"version":null}},
           "version":{"APIVersion":{"major":4}}})",
       "", "", "", ""},
      {"other keys are not read", R"({"host":{"conmon":{"Version":"2"}},"version":{"Version":"4.3.1"}})", "", "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = defaultParser().Parse(c.output);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->APIVersion, c.api);
    EXPECT_EQ(status->BuildahVersion, c.buildah);
    EXPECT_EQ(status->ConmonVersion, c.conmon);
    EXPECT_EQ(status->RuntimeVersion, c.runtime);
  }
}

// A top-level null is the exception, accepted in the test above as a status with no versions.
TEST(SystemParserTest, AnythingButAnObjectFailsWithContext) {
  for (std::string output : {"[]", R"(["host"])", "\"4.3.1\"", "42", "", "Error: cannot connect", "{\"host\":"}) {
    auto status = defaultParser().Parse(output);
    ASSERT_FALSE(status) << output;
    EXPECT_THAT(status.error().Text(), StartsWith("failed to parse system output: ")) << output;
    // The text must be longer than its prefix, so the underlying cause has to follow the context.
    EXPECT_GT(status.error().Text().size(), std::string("failed to parse system output: ").size()) << output;
  }
}

// The text is cut only when it starts with the exact, case-sensitive prefix including its trailing
// blank; otherwise it comes back whole, comma and all. After the prefix, the rest ends at the
// first comma, so "2.1.10, commit: abc" gives 2.1.10. A comma right after the prefix does not cut:
// ",abc" stays.
TEST(SystemParserTest, ConmonVersionTexts) {
  std::pair<std::string, std::string> cases[] = {
      {"conmon version 2.1.10, commit: abc", "2.1.10"},
      {"conmon version 2.1.10", "2.1.10"},
      {"2.1.10, commit: abc", "2.1.10, commit: abc"},
      {"conmon version ,abc", ",abc"},
      {"conmon version ", ""},
      {"conmon version", "conmon version"},
      {"Conmon version 2.1.10, x", "Conmon version 2.1.10, x"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extractConmonVersion(text), want) << text;
}

// Keeps the first line with the runtime's name in it, as the name tells crun from runc. A text
// that begins with a line break leaves nothing.
TEST(SystemParserTest, RuntimeVersionTexts) {
  std::pair<std::string, std::string> cases[] = {
      {"crun version 1.14\ncommit: abc", "crun version 1.14"},
      {"runc version 1.1.5", "runc version 1.1.5"},
      {"\nsecond line", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extractRuntimeVersion(text), want) << text;
}

}  // namespace
}  // namespace corvath::metrics::system
