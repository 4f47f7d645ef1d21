// Checked access to the simulation specification JSON. The host package
// writes well-formed files; anything else (a missing key, a value of another
// kind, a short array) throws SpecFormatError, which the loader turns into
// its failure result and the geometry parser into a malformed geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kalvorn {

using Json = nlohmann::json;

class SpecFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of a required key; `object` must be a JSON object.
const Json& json_require(const Json& object, const char* key);

// The value of an optional key, or nullptr when absent (`object` must be an
// object). A present null is returned as is.
const Json* json_find(const Json& object, const char* key);

// The value that the string "Infinity" stands for where a number is read.
// Elsewhere (a name, a type) the string is only a string.
constexpr double kSpecInfinity = 1e20;

// Whether json_double reads the value: a number, a boolean or "Infinity".
bool json_is_number(const Json& value);

// A number; a boolean counts as 0 or 1, the string "Infinity" as
// kSpecInfinity.
double json_double(const Json& value, const char* what);
inline float json_float(const Json& value, const char* what) {
  return static_cast<float>(json_double(value, what));
}

// A number truncated toward zero, which must lie in [lo, hi].
std::int64_t json_integer(const Json& value, const char* what, std::int64_t lo, std::int64_t hi);
std::int32_t json_int32(const Json& value, const char* what);

bool json_bool(const Json& value, const char* what);
const std::string& json_string(const Json& value, const char* what);

// An array of at least min_size elements.
const Json& json_array(const Json& value, const char* what, std::size_t min_size = 0);

// Element i of an array that json_array has checked to be long enough, or
// of one checked here.
const Json& json_at(const Json& array, std::size_t i, const char* what);

// Shorthands for a required key of a given kind.
inline double json_double_at(const Json& object, const char* key) {
  return json_double(json_require(object, key), key);
}
inline float json_float_at(const Json& object, const char* key) {
  return json_float(json_require(object, key), key);
}

}  // namespace kalvorn
