// Names for the cases of value-parameterised suites. Without a generator
// ctest names a case by its printed value, which for a struct without
// PrintTo is its raw bytes (pointers included, so they change between
// builds).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace test_names {

// A printed value as a name part: letters and digits stay, '-' reads "m",
// '.' reads "p", every other run of characters becomes one '_'.
inline std::string sanitized(const std::string& text) {
  std::string name;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (c == '-') {
      name += 'm';
    } else if (c == '.') {
      name += 'p';
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

inline std::string part(double value) { return sanitized(::testing::PrintToString(value)); }

// The case's index (which keeps names unique) and its printed value.
struct Printed {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    const std::string value = sanitized(::testing::PrintToString(info.param));
    return "c" + std::to_string(info.index) + (value.empty() ? "" : "_" + value);
  }
};

}  // namespace test_names
