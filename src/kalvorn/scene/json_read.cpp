/*
 * Turns JSON nodes into C++ values and reports mismatches as a SpecFormatError that names the key
 * or quantity. Lookups hand back nodes, readers check a node's kind before converting it, and
 * json_integer falls back on json_double for values not stored as integers. Lookups copy nothing:
 * the references and pointers point into the caller's document, which must outlive them.
 */
#include "kalvorn/scene/json_read.h"

#include <cmath>

namespace kalvorn {

namespace {

[[noreturn]] void fail(const char* what, const char* expected) {
  throw SpecFormatError(std::string("'") + what + "' must be " + expected);
}

}  // namespace

const Json& json_require(const Json& object, const char* key) {
  if (!object.is_object()) fail(key, "a key of an object");
  auto it = object.find(key);
  if (it == object.end()) throw SpecFormatError(std::string("missing key '") + key + "'");
  return *it;
}

const Json* json_find(const Json& object, const char* key) {
  if (!object.is_object()) fail(key, "a key of an object");
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

namespace {

bool is_infinity(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == "Infinity";
}

}  // namespace

bool json_is_number(const Json& value) { return value.is_number() || value.is_boolean() || is_infinity(value); }

double json_double(const Json& value, const char* what) {
  // The library doesn't count a boolean as a number, so without this branch the kind check below
  // would reject true and false.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (is_infinity(value)) return kSpecInfinity;
  if (!value.is_number()) fail(what, "a number");
  return value.get<double>();
}

// Stored integers are compared as 64-bit values, since a detour through double would round those
// beyond 2^53. Other values are truncated before the range test: with lo = 0, -0.7 becomes 0 and
// passes, while "Infinity" becomes 1e20 and is refused.
std::int64_t json_integer(const Json& value, const char* what, std::int64_t lo, std::int64_t hi) {
  if (value.is_number_integer()) {
    // Unsigned values above the signed range are out of any range asked for.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) {
      fail(what, "an integer in range");
    }
    const std::int64_t v = value.get<std::int64_t>();
    if (v < lo || v > hi) fail(what, "an integer in range");
    return v;
  }
  const double d = std::trunc(json_double(value, what));
  // The comparisons are false for NaN; 2^63 bounds the conversion.
  if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi) && std::fabs(d) < 0x1p63)) {
    fail(what, "an integer in range");
  }
  return static_cast<std::int64_t>(d);
}

std::int32_t json_int32(const Json& value, const char* what) {
  return static_cast<std::int32_t>(json_integer(value, what, INT32_MIN, INT32_MAX));
}

bool json_bool(const Json& value, const char* what) {
  if (!value.is_boolean()) fail(what, "a boolean");
  return value.get<bool>();
}

const std::string& json_string(const Json& value, const char* what) {
  if (!value.is_string()) fail(what, "a string");
  return value.get_ref<const std::string&>();
}

const Json& json_array(const Json& value, const char* what, std::size_t min_size) {
  if (!value.is_array()) fail(what, "an array");
  if (value.size() < min_size) {
    throw SpecFormatError(std::string("'") + what + "' must have at least " + std::to_string(min_size) +
                          " elements");
  }
  return value;
}

const Json& json_at(const Json& array, std::size_t i, const char* what) {
  if (!array.is_array()) fail(what, "an array");
  // The library's const operator[] doesn't check bounds, so the test has to come first. Index 2 of
  // a two-element array reports that at least 3 elements are needed.
  if (i >= array.size()) {
    throw SpecFormatError(std::string("'") + what + "' must have at least " + std::to_string(i + 1) +
                          " elements");
  }
  return array[i];
}

}  // namespace kalvorn
