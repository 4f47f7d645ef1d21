/*
 * Loads custom media from an HDF5 file into CustomMedium objects and maps a grid cell to its
 * position in their arrays. load_custom_media reads a list of indexes and loads one group per
 * entry, keeping the order of the list. The low-level readers report trouble as a status of -1;
 * the `require` helpers turn that, or a wrong length, into a SpecFormatError that names the group.
 * The cell range is read early because the lengths of the per-cell arrays are checked against it.
 * HDF5 objects are held in scoped handles, so they are closed when a check throws halfway through.
 */
#include "kalvorn/scene/custom_medium.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/json_read.h"
#include "kalvorn/scene/math.h"

namespace kalvorn {

namespace {

// Closes an HDF5 object when it goes out of scope.
class Handle {
 public:
  // Takes ownership of `id`, and `close` must be the function that matches its kind of object. A
  // negative id is HDF5's failure value, so the result of an open call can be passed in directly
  // and tested with valid(). Copying is disabled because two handles would close the same id.
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (id_ >= 0) close_(id_);
  }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now and returns the result of closing.
  herr_t close() {
    const herr_t status = id_ >= 0 ? close_(id_) : -1;
    // Forgetting the id keeps the destructor from closing it a second time.
    id_ = -1;
    return status;
  }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// Keeps HDF5's automatic error printing off while the loader probes for
// optional objects; restores it afterwards.
class QuietErrors {
 public:
  // The current handler must be saved before it is replaced, or the destructor would have nothing
  // to restore.
  QuietErrors() {
    H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

 private:
  H5E_auto2_t func_ = nullptr;
  void* data_ = nullptr;
};

// H5Lexists returns a negative value on failure; that counts as absent here. For a path with
// several parts, the groups before the last must already exist, so callers test those first.
bool link_exists(hid_t location, const char* name) { return H5Lexists(location, name, H5P_DEFAULT) > 0; }

// Reads the whole dataset into `buffer` (resized to its point count) with
// the memory type; -1 when it is absent or unreadable.
template <typename T>
int read_dataset(hid_t location, const char* name, hid_t memory_type, std::vector<T>& buffer) {
  if (!link_exists(location, name)) return -1;
  Handle dataset(H5Dopen2(location, name, H5P_DEFAULT), H5Dclose);
  if (!dataset.valid()) return -1;
  Handle space(H5Dget_space(dataset.get()), H5Sclose);
  if (!space.valid()) return -1;
  const hssize_t points = H5Sget_simple_extent_npoints(space.get());
  if (points < 0) return -1;
  // Reading into a local vector leaves `buffer` as it was when the read fails. The result is flat,
  // whatever the shape of the dataset. A dataset without points skips the read and gives an empty
  // vector.
  std::vector<T> values(static_cast<std::size_t>(points));
  if (points > 0 && H5Dread(dataset.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    return -1;
  }
  buffer.swap(values);
  return dataset.close() < 0 ? -1 : 0;
}

[[noreturn]] void fail(const std::string& group, const std::string& what) {
  throw SpecFormatError("custom medium '" + group + "': " + what);
}

// Pads to four digits: 7 gives custom_medium/custom_0007, while 12345 keeps its five digits. The
// prefix takes 21 characters, so a ten-digit index and the terminator just fill the 32 bytes.
std::string group_name(std::int32_t str_index) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "custom_medium/custom_%04d", static_cast<int>(str_index));
  return buffer;
}

// Reads a required dataset and checks its length against what the medium
// takes from it: exactly `exact` values, or at least `at_least`.
template <typename T, typename Reader>
std::vector<T> require(Reader reader, hid_t group, const std::string& group_path, const std::string& name,
                       std::size_t exact, std::size_t at_least = 0) {
  // An `exact` of 0 switches off the exact check, so it cannot demand an empty dataset. With both
  // limits 0, any length passes, including none.
  std::vector<T> values;
  if (reader(group, name.c_str(), values) != 0) fail(group_path, "missing or unreadable dataset '" + name + "'");
  if (exact != 0 && values.size() != exact) {
    fail(group_path, "dataset '" + name + "' has " + std::to_string(values.size()) + " values; expected " +
                         std::to_string(exact));
  }
  if (values.size() < at_least) {
    fail(group_path, "dataset '" + name + "' has " + std::to_string(values.size()) + " values; expected at least " +
                         std::to_string(at_least));
  }
  return values;
}

std::vector<float> require_floats(hid_t group, const std::string& path, const std::string& name, std::size_t exact,
                                  std::size_t at_least = 0) {
  return require<float>(read_float_dataset, group, path, name, exact, at_least);
}

std::vector<bool> require_bools(hid_t group, const std::string& path, const std::string& name, std::size_t exact) {
  return require<bool>(read_bool_dataset, group, path, name, exact);
}

std::shared_ptr<CustomMedium> read_custom_medium(hid_t file, std::int32_t str_index) {
  const std::string path = group_name(str_index);
  if (!link_exists(file, "custom_medium") || !link_exists(file, path.c_str())) fail(path, "missing group");
  Handle group(H5Gopen2(file, path.c_str(), H5P_DEFAULT), H5Gclose);
  if (!group.valid()) fail(path, "cannot open group");
  const hid_t g = group.get();

  std::vector<float> eps_inf;
  std::vector<float> sigma;
  // These two are read without a length check because the number of cells is not known yet; the
  // check follows once `inds_range` has been evaluated.
  if (read_float_dataset(g, "eps_inf", eps_inf) != 0) fail(path, "missing or unreadable dataset 'eps_inf'");
  if (read_float_dataset(g, "sigma", sigma) != 0) fail(path, "missing or unreadable dataset 'sigma'");
  const std::vector<std::uint32_t> range = require<std::uint32_t>(read_int_dataset, g, path, "inds_range", 0, 6);

  std::array<std::int32_t, 3> n{};
  std::array<std::int32_t, 3> origin{};
  std::uint64_t cells = 1;
  for (int a = 0; a < 3; ++a) {
    // Each axis has a pair lo, hi with hi excluded: 4 and 10 give an origin of 4 and 6 cells, 4 to
    // 9. Values after the first six are ignored.
    const std::uint32_t lo = range[2 * a];
    const std::uint32_t hi = range[2 * a + 1];
    // Testing lo > hi first matters because the subtraction below is unsigned and would wrap.
    // Equal bounds pass here and are caught after the loop as a range without cells.
    if (lo > hi || hi > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      fail(path, "invalid 'inds_range'");
    }
    n[a] = static_cast<std::int32_t>(hi - lo);
    origin[a] = static_cast<std::int32_t>(lo);
    cells *= static_cast<std::uint64_t>(n[a]);
    // Material cell indexes are ints.
    if (cells > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() / 3)) {
      fail(path, "'inds_range' covers too many cells");
    }
  }
  if (cells == 0) fail(path, "'inds_range' covers no cell");
  const std::size_t values = 3 * static_cast<std::size_t>(cells);
  if (eps_inf.size() != values) {
    fail(path, "dataset 'eps_inf' has " + std::to_string(eps_inf.size()) + " values; expected " +
                   std::to_string(values));
  }
  if (sigma.size() != values) {
    fail(path, "dataset 'sigma' has " + std::to_string(sigma.size()) + " values; expected " + std::to_string(values));
  }
  const std::vector<bool> subpixel = require_bools(g, path, "subpixel", 3);

  auto medium = std::make_shared<CustomMedium>(n, origin);
  // The lengths were checked above, so the swaps keep three values per cell and avoid copying what
  // may be large arrays.
  medium->eps_inf.swap(eps_inf);
  medium->sigma.swap(sigma);
  for (int c = 0; c < 3; ++c) medium->subpixel[c] = subpixel[c];

  // Read as unsigned 32-bit and widened to signed 64-bit, so large identifiers do not turn
  // negative.
  medium->subpixel_identifier = static_cast<std::int64_t>(
      require<std::uint32_t>(read_int_dataset, g, path, "subpixel_identifier", 0, 1)[0]);

  static const char* const kComponents[3] = {"x", "y", "z"};
  const std::vector<bool> dispersive = require_bools(g, path, "dispersive", 3);
  for (int c = 0; c < 3; ++c) {
    // For a component that is not flagged, the pole datasets are not looked at and need not exist.
    if (!dispersive[c]) continue;
    const std::string suffix = kComponents[c];
    const std::vector<float> ar = require_floats(g, path, "pole_ar_" + suffix, 0);
    // Rounds down to whole poles: with 100 cells and 250 values in `pole_ar`, two poles are used
    // and `needed` is 200. The other three datasets must cover that much, because build_pole_table
    // indexes them without checks.
    const std::size_t needed = ar.size() / cells * cells;
    const std::vector<float> ai = require_floats(g, path, "pole_ai_" + suffix, 0, needed);
    const std::vector<float> cr = require_floats(g, path, "pole_cr_" + suffix, 0, needed);
    const std::vector<float> ci = require_floats(g, path, "pole_ci_" + suffix, 0, needed);
    medium->poles[c] = build_pole_table(cells, ar, ai, cr, ci);
  }

  const std::vector<float> modulation = require_floats(g, path, "modulation_frequency", 3);
  for (int c = 0; c < 3; ++c) medium->modulation_frequency[c] = modulation[c];
  for (int c = 0; c < 3; ++c) {
    // Without a modulation frequency the amplitudes and phases are not read. The absolute value
    // lets a negative frequency count as modulation.
    if (std::fabs(medium->modulation_frequency[c]) < kNegligible) continue;
    const std::string suffix = kComponents[c];
    // Each modulation is a pair of datasets; the phases must cover the
    // amplitudes.
    auto read_pairs = [&](const std::string& prefix, std::vector<ComplexF>& out) {
      const std::vector<float> amp = require_floats(g, path, prefix + "amp_" + suffix, 0);
      const std::vector<float> phi = require_floats(g, path, prefix + "phi_" + suffix, 0, amp.size());
      // Each entry holds the amplitude and the phase side by side; it is not converted to real and
      // imaginary parts. Phases beyond the number of amplitudes are ignored.
      for (std::size_t e = 0; e < amp.size(); ++e) out.emplace_back(amp[e], phi[e]);
    };
    if (link_exists(g, ("eps_modulate_amp_" + suffix).c_str())) {
      read_pairs("eps_modulate_", medium->eps_modulation[c]);
    }
    if (link_exists(g, ("sigma_modulate_phi_" + suffix).c_str())) {
      read_pairs("sigma_modulate_", medium->sigma_modulation[c]);
    }
  }

  if (link_exists(g, "nonlinear_spec_numiters")) {
    // The order fixes the slots: name p is stored at index p + 1, since index 0 holds the
    // iteration count. So "freq0", name 1, goes to slot 2. Reordering the names changes what
    // readers of `nonlinear` get.
    static const char* const kNames[kNonlinearCount - 1] = {"freq0_set", "freq0", "n0_set", "n0",  "chi3",
                                                            "n2",        "beta",  "tau",    "sigma", "e_e",
                                                            "e_h",       "c_e",   "c_h"};
    const float numiters = require_floats(g, path, "nonlinear_spec_numiters", 0, 1)[0];
    medium->nonlinear[0] = numiters;
    if (std::fabs(numiters) > kNegligible) {
      for (std::size_t p = 0; p + 1 < kNonlinearCount; ++p) {
        const std::string name = std::string("nonlinear_spec_") + kNames[p];
        // A parameter that is absent keeps the value the medium was constructed with; one that is
        // present must hold at least one value.
        if (link_exists(g, name.c_str())) medium->nonlinear[p + 1] = require_floats(g, path, name, 0, 1)[0];
      }
    }
  }

  if (link_exists(g, "clamp_sides")) {
    std::vector<bool> clamp;
    // This dataset is optional in full: if it is unreadable or does not hold six values, the
    // medium keeps its initial clamp sides and no error is raised.
    if (read_bool_dataset(g, "clamp_sides", clamp) == 0 && clamp.size() == 6) {
      for (int s = 0; s < 6; ++s) medium->clamp_sides[s] = clamp[s];
    }
  }
  return medium;
}

}  // namespace

// The base class is initialised before the members, so the size is computed from the parameters
// and not from `n`. Each count is widened before multiplying, which keeps the product out of int
// arithmetic.
CustomMedium::CustomMedium(const std::array<std::int32_t, 3>& cell_counts, const std::array<std::int32_t, 3>& first)
    : Medium(3 * static_cast<std::size_t>(cell_counts[0]) * static_cast<std::size_t>(cell_counts[1]) *
                 static_cast<std::size_t>(cell_counts[2]),
             MediumKind::Custom),
      n(cell_counts),
      origin(first) {}

// Maps grid coordinates to a row-major cell index, with the last axis running fastest. For origin
// {4, 0, 0} and n {6, 5, 3}, cell (5, 2, 1) becomes (1, 2, 1) and gives (1 * 5 + 2) * 3 + 1 = 22.
int CustomMedium::cell_index(int i, int j, int k) const {
  // A medium of one cell is uniform, so it answers for any position, without regard to origin or
  // clamp sides.
  if (n[0] == 1 && n[1] == 1 && n[2] == 1) return 0;
  int p[3] = {i, j, k};
  for (int a = 0; a < 3; ++a) {
    // Sides are stored as low, high for each axis. Clamping compares grid coordinates and so must
    // come before the origin is subtracted. With origin 4 and the low side clamped, coordinate 2
    // becomes 4 and then local index 0; on an unclamped side it ends in internal_error().
    if (clamp_sides[2 * a] && p[a] < origin[a]) p[a] = origin[a];
    if (clamp_sides[2 * a + 1] && p[a] > origin[a] + n[a] - 1) p[a] = origin[a] + n[a] - 1;
    p[a] -= origin[a];
    if (p[a] < 0 || p[a] >= n[a]) internal_error();
  }
  return (p[0] * n[1] + p[1]) * n[2] + p[2];
}

int read_float_dataset(hid_t location, const char* name, std::vector<float>& values) {
  return read_dataset(location, name, H5T_NATIVE_FLOAT, values);
}

int read_index_list(hid_t location, const char* name, std::vector<std::int32_t>& values) {
  return read_dataset(location, name, H5T_NATIVE_INT32, values);
}

int read_int_dataset(hid_t location, const char* name, std::vector<std::uint32_t>& values) {
  return read_dataset(location, name, H5T_NATIVE_UINT32, values);
}

int read_bool_dataset(hid_t location, const char* name, std::vector<bool>& values) {
  // std::vector<bool> packs its elements and offers no buffer to read into, so the data goes
  // through bytes. A non-zero byte becomes true, and `values` is left alone on failure.
  std::vector<unsigned char> raw;
  static_assert(sizeof(hbool_t) == sizeof(unsigned char), "hbool_t is read as bytes");
  const int status = read_dataset(location, name, H5T_NATIVE_HBOOL, raw);
  if (status == 0) values.assign(raw.begin(), raw.end());
  return status;
}

// The datasets hold all cells of pole 0, then all cells of pole 1, and so on. With 3 cells, pole 1
// at cell 2 is read from index 1 * 3 + 2 = 5. `ar` sets the number of poles, and the other vectors
// must reach at least as far as its whole poles.
PoleList build_pole_table(std::size_t cells, const std::vector<float>& ar, const std::vector<float>& ai,
                          const std::vector<float>& cr, const std::vector<float>& ci) {
  PoleList poles;
  if (cells == 0) return poles;
  const std::size_t count = ar.size() / cells;
  poles.resize(count);
  for (std::size_t p = 0; p < count; ++p) {
    Pole& pole = poles[p];
    pole.a.resize(cells);
    pole.c.resize(cells);
    for (std::size_t k = 0; k < cells; ++k) {
      const std::size_t idx = p * cells + k;
      pole.a[k] = ComplexF(ar[idx], ai[idx]);
      pole.c[k] = ComplexF(cr[idx], ci[idx]);
    }
  }
  return poles;
}

CustomMediaSet load_custom_media(const std::string& hdf5_path) {
  // Declared first so that it is destroyed last: the file handle closes while error printing is
  // still off.
  QuietErrors quiet;
  Handle file(H5Fopen(hdf5_path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.valid()) throw SpecFormatError("cannot open HDF5 file '" + hdf5_path + "'");
  CustomMediaSet set;
  // A file without this group is valid and simply has no custom media.
  if (!link_exists(file.get(), "custom_medium")) return set;
  {
    Handle group(H5Gopen2(file.get(), "custom_medium", H5P_DEFAULT), H5Gclose);
    if (!group.valid()) throw SpecFormatError("cannot open group 'custom_medium'");
    read_index_list(group.get(), "istr_ind", set.istr_ind);
  }
  set.media.reserve(set.istr_ind.size());
  // media[i] belongs to istr_ind[i], and an index listed twice is loaded twice. One group that
  // fails its checks aborts the whole load.
  for (std::int32_t str_index : set.istr_ind) set.media.push_back(read_custom_medium(file.get(), str_index));
  return set;
}

}  // namespace kalvorn
