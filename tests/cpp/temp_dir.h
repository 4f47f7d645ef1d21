// A directory of its own for the files one test writes: made fresh under
// GoogleTest's temporary directory and removed, with everything in it, when
// the test ends, passed or failed. Runs side by side (ctest -j, CI, other
// checkouts) never read or overwrite one another's files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kalvorn::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "kalvorn-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary directory from " << pattern;
      return;
    }
    directory_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (directory_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
    EXPECT_FALSE(error) << "cannot remove " << directory_ << ": " << error.message();
  }

  const std::string& directory() const { return directory_; }
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

  // The names of the entries in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string directory_;
};

// Base of the fixtures whose tests write files.
class TempDirTest : public ::testing::Test {
 protected:
  std::string temp_path(const std::string& name) const { return temp_dir_.path(name); }

  TempDir temp_dir_;
};

}  // namespace kalvorn::test
