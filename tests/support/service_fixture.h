#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

// The service binary run against the fake engine (tests/fake_podman) from a
// directory of fixture files, with its engine calls log to read back.
namespace corvath::testsupport {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FakeEngineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureFixedConfig();
    dir_ = MakeTempDir();
    engineDir_ = dir_ + "/engine";
    std::filesystem::create_directories(engineDir_);
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Copies the fixture folders (under tests/fixtures) into the engine's
  // directory, later ones replacing files of earlier ones.
  void LoadFixtures(std::initializer_list<const char*> folders) {
    for (const char* folder : folders) {
      for (const auto& entry : std::filesystem::directory_iterator(std::string(CORVATH_FIXTURES) + "/" + folder)) {
        std::filesystem::copy_file(entry.path(), engineDir_ + "/" + entry.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
  }

  // Starts the service on a free port with the engine tool at podmanPath,
  // extra appended to its configuration file; logLevel, when given, is the
  // log file's level.
  void Launch(const std::string& podmanPath = CORVATH_FAKE_PODMAN, const std::string& extra = "",
              const std::string& logLevel = "") {
    port_ = FreePort();
    std::string config = dir_ + "/corvath.yaml";
    WriteFile(config, "port: " + std::to_string(port_) + "\nlog:\n" +
                          (logLevel.empty() ? "" : "  level: " + logLevel + "\n") + "  log_path: " + dir_ +
                          "/exporter.log\npodman_path: " + podmanPath + "\n" + extra);
    service_ = Process::Start(CORVATH_BINARY, {"-c", config}, {"FAKE_PODMAN_DIR=" + engineDir_});
  }

  std::vector<std::string> Calls() const {
    if (!std::filesystem::exists(engineDir_ + "/calls.log")) return {};
    return Lines(ReadFile(engineDir_ + "/calls.log"));
  }

  std::string dir_, engineDir_;
  int port_ = 0;
  std::unique_ptr<Process> service_;
};

}  // namespace corvath::testsupport
