// Small HDF5 writers for test fixtures (the HDF5 C API, no wrapper).
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kalvorn::test {

// Owns one HDF5 file id. Copying is deleted because two owners would close the same id twice.
class H5File {
 public:
  explicit H5File(const std::string& path) : path_(path) {
    // An existing file at the path is overwritten. A failed create leaves a negative id, which
    // close() skips.
    id_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(id_, 0) << path;
  }
  H5File(const H5File&) = delete;
  H5File& operator=(const H5File&) = delete;
  ~H5File() { close(); }
  void close() {
    if (id_ >= 0) H5Fclose(id_);
    // Resetting the id makes a second call do nothing, so a test may close the file early and
    // still let the destructor run. With the default access properties HDF5 keeps the file open
    // until group ids from make_group are closed as well.
    id_ = -1;
  }
  hid_t id() const { return id_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  hid_t id_ = -1;
};

// Creates the group (and its parents) and returns its id; the caller closes
// it with H5Gclose.
inline hid_t make_group(hid_t location, const std::string& name) {
  hid_t props = H5Pcreate(H5P_LINK_CREATE);
  // Without this, creating "a/b" fails when "a" does not exist yet.
  H5Pset_create_intermediate_group(props, 1);
  hid_t group = H5Gcreate2(location, name.c_str(), props, H5P_DEFAULT, H5P_DEFAULT);
  H5Pclose(props);
  EXPECT_GE(group, 0) << name;
  return group;
}

// A 1-D dataset of `count` values of the native memory type, stored as
// `file_type`.
inline void write_dataset(hid_t location, const std::string& name, hid_t file_type, hid_t memory_type,
                          const void* data, std::size_t count) {
  hsize_t dims[1] = {static_cast<hsize_t>(count)};
  hid_t space = H5Screate_simple(1, dims, nullptr);
  hid_t set = H5Dcreate2(location, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  EXPECT_GE(set, 0) << name;
  // An empty vector still yields a dataset of length 0; the write is skipped because its data()
  // may be null.
  if (count > 0) {
    EXPECT_GE(H5Dwrite(set, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), 0) << name;
  }
  H5Dclose(set);
  H5Sclose(space);
}

inline void write_floats(hid_t location, const std::string& name, const std::vector<float>& v) {
  // The file type fixes the byte order while the memory type follows the host; HDF5 converts
  // between them.
  write_dataset(location, name, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, v.data(), v.size());
}
inline void write_doubles(hid_t location, const std::string& name, const std::vector<double>& v) {
  write_dataset(location, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, v.data(), v.size());
}
inline void write_u32(hid_t location, const std::string& name, const std::vector<std::uint32_t>& v) {
  write_dataset(location, name, H5T_STD_U32LE, H5T_NATIVE_UINT32, v.data(), v.size());
}
inline void write_i64(hid_t location, const std::string& name, const std::vector<std::int64_t>& v) {
  write_dataset(location, name, H5T_STD_I64LE, H5T_NATIVE_INT64, v.data(), v.size());
}
// Booleans as h5py stores them: an 8-bit enum FALSE = 0, TRUE = 1.
inline void write_bools(hid_t location, const std::string& name, const std::vector<bool>& v) {
  // std::vector<bool> packs its bits and offers no array to write from, so the values are widened
  // to one byte apiece.
  std::vector<std::int8_t> raw(v.begin(), v.end());
  hid_t type = H5Tenum_create(H5T_NATIVE_INT8);
  std::int8_t value = 0;
  // The member's value is read through the pointer as the enum's 8-bit base type, so the variable
  // must be an int8_t.
  H5Tenum_insert(type, "FALSE", &value);
  value = 1;
  H5Tenum_insert(type, "TRUE", &value);
  write_dataset(location, name, type, type, raw.data(), raw.size());
  H5Tclose(type);
}
inline void remove_link(hid_t location, const std::string& name) {
  EXPECT_GE(H5Ldelete(location, name.c_str(), H5P_DEFAULT), 0) << name;
}

}  // namespace kalvorn::test
