/*
 * Checks how custom media are loaded from HDF5 files. Each loader test writes a small file into a
 * temporary directory, passes its path to load_custom_media and compares the resulting
 * CustomMedium with the numbers written. write_medium supplies a well-formed baseline group, and a
 * tweak callback then bends it into the case under test, so a test spells out only what differs.
 * The index dataset written by write_index decides which numbered groups are looked up. The last
 * test calls the dataset readers directly on an open file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "h5_fixture.h"
#include "kalvorn/scene/custom_medium.h"
#include "kalvorn/scene/json_read.h"
#include "temp_dir.h"

namespace kalvorn {
namespace {

using test::H5File;

// Writes one well-formed custom medium: inds_range [4, 6, 0, 1, 0, 3] (six
// cells from origin (4, 0, 0)), eps_inf[v] = 1 + v / 100, sigma[v] = v / 1000,
// no poles, no modulation.
void write_medium(hid_t file, const std::string& group_name, float eps_offset = 0.0f,
                  const std::function<void(hid_t)>& tweak = nullptr) {
  hid_t g = test::make_group(file, group_name);
  // Six cells times three components, with the component running fastest: entry 3 * cell + c. Each
  // entry has its own value, so a mixed-up layout shows; v = 14 is component 2 of cell 4 and holds
  // 1.14.
  std::vector<float> eps(18);
  std::vector<float> sig(18);
  for (int v = 0; v < 18; ++v) {
    eps[v] = 1.0f + v / 100.0f + eps_offset;
    sig[v] = v / 1000.0f;
  }
  test::write_floats(g, "eps_inf", eps);
  test::write_floats(g, "sigma", sig);
  // Lower and upper bound for each axis, the upper one exclusive: 6 - 4 = 2, 1 - 0 = 1 and 3 - 0 =
  // 3 cells. Changing these bounds means resizing the 18-entry tables above as well.
  test::write_u32(g, "inds_range", {4, 6, 0, 1, 0, 3});
  test::write_bools(g, "subpixel", {true, false, true});
  // Two values on purpose: the loaded medium is expected to take the first, 7.
  test::write_u32(g, "subpixel_identifier", {7, 99});
  test::write_bools(g, "dispersive", {false, false, false});
  test::write_floats(g, "modulation_frequency", {0, 0, 0});
  // Runs last, while the group is still open, so a tweak sees the complete baseline. HDF5 refuses
  // to create a dataset under a name already in use, so a tweak must remove a baseline dataset
  // before writing its replacement.
  if (tweak) tweak(g);
  H5Gclose(g);
}

void write_index(hid_t file, const std::vector<std::int64_t>& istr_ind) {
  hid_t g = test::make_group(file, "custom_medium");
  test::write_i64(g, "istr_ind", istr_ind);
  H5Gclose(g);
}

class CustomMediaLoad : public test::TempDirTest {
 protected:
  // The index entry 3 has to match the group custom_0003. The H5File is destroyed on return,
  // before the caller loads the path.
  std::string one_medium_file(const std::function<void(hid_t)>& tweak) const {
    const std::string path = temp_path("media.h5");
    H5File file(path);
    write_index(file.id(), {3});
    write_medium(file.id(), "custom_medium/custom_0003", 0.0f, tweak);
    return path;
  }
};

class DatasetReaders : public test::TempDirTest {};

// The reference points into the object held by the shared pointer, so the CustomMediaSet must
// outlive it.
const CustomMedium& as_custom(const std::shared_ptr<const Medium>& m) {
  auto* c = dynamic_cast<const CustomMedium*>(m.get());
  EXPECT_NE(c, nullptr);
  return *c;
}

TEST_F(CustomMediaLoad, GroupNamesLayoutAndFlags) {
  const std::string path = temp_path("media.h5");
  {
    // The inner block ends the H5File's lifetime before the loader opens the same path.
    H5File file(path);
    // Group numbers are zero-padded to four digits and longer ones are written in full: 2 becomes
    // 0002, while 12345 stays as it is.
    write_index(file.id(), {2, 15, 12345});
    write_medium(file.id(), "custom_medium/custom_0002", 0.0f);
    write_medium(file.id(), "custom_medium/custom_0015", 10.0f);
    write_medium(file.id(), "custom_medium/custom_12345", 20.0f);
  }
  const CustomMediaSet set = load_custom_media(path);
  ASSERT_EQ(set.media.size(), 3u);
  EXPECT_EQ(set.istr_ind, (std::vector<std::int32_t>{2, 15, 12345}));
  // The offsets 10 and 20 tell the groups apart: 10 + 1.00 = 11 shows that media come back in
  // index order.
  EXPECT_EQ(set.media[1]->eps_inf[0], 11.0f);
  EXPECT_EQ(set.media[2]->eps_inf[0], 21.0f);

  const CustomMedium& m = as_custom(set.media[0]);
  EXPECT_EQ(m.n, (std::array<std::int32_t, 3>{2, 1, 3}));
  EXPECT_EQ(m.origin, (std::array<std::int32_t, 3>{4, 0, 0}));
  for (int a = 0; a < 3; ++a) EXPECT_EQ(m.kind[a], MediumKind::Custom);
  EXPECT_EQ(m.subpixel, (std::array<bool, 3>{true, false, true}));
  EXPECT_EQ(m.subpixel_identifier, 7);
  // The baseline writes no clamp_sides, which leaves all six flags false.
  EXPECT_EQ(m.clamp_sides, (std::array<bool, 6>{}));
  // z fastest: grid cell (i, 0, k) is material cell (i - 4) * 3 + k.
  for (int i = 4; i < 6; ++i) {
    for (int k = 0; k < 3; ++k) {
      const int cell = (i - 4) * 3 + k;
      EXPECT_EQ(m.cell_index(i, 0, k), cell);
      for (int c = 0; c < 3; ++c) {
        const ComplexF eps = m.permittivity(1e14f, c, i, 0, k);
        EXPECT_EQ(eps.real(), m.eps_inf[3 * cell + c]);
        EXPECT_NEAR(eps.real(), 1.0 + (3 * cell + c) / 100.0, 1e-6);
        // Conductivity adds sigma / (2 pi f EPSILON_0) to the imaginary part, with a positive sign
        // for loss.
        const double loss = (3 * cell + c) / 1000.0 / (2 * M_PI * 1e14 * EPSILON_0);
        // The tolerance is relative for losses above 1 and absolute below, so the zero loss of the
        // first entry can be compared too.
        EXPECT_NEAR(eps.imag(), loss, 1e-5 * std::max(1.0, loss));
      }
    }
  }
}

TEST_F(CustomMediaLoad, DispersivePoleTable) {
  const std::string path = one_medium_file([](hid_t g) {
    test::remove_link(g, "dispersive");
    test::write_bools(g, "dispersive", {false, true, false});
    // Twelve values are two poles for six cells, with the pole number running slowest. Pole 1 of
    // cell 4 is entry 1 * 6 + 4 = 10, whose a is -1.1e13 + 1e14i.
    std::vector<float> ar(12), ai(12), cr(12), ci(12);
    for (int v = 0; v < 12; ++v) {
      ar[v] = -1e12f * (v + 1);
      ai[v] = 1e13f * v;
      cr[v] = 1e12f * (v + 2);
      ci[v] = -1e11f * v;
    }
    test::write_floats(g, "pole_ar_y", ar);
    test::write_floats(g, "pole_ai_y", ai);
    test::write_floats(g, "pole_cr_y", cr);
    test::write_floats(g, "pole_ci_y", ci);
  });
  const CustomMediaSet set = load_custom_media(path);
  const CustomMedium& m = as_custom(set.media.at(0));
  EXPECT_TRUE(m.poles[0].empty());
  EXPECT_TRUE(m.poles[2].empty());
  ASSERT_EQ(m.poles[1].size(), 2u);
  for (int p = 0; p < 2; ++p) {
    for (int k = 0; k < 6; ++k) {
      const int v = p * 6 + k;
      EXPECT_EQ(m.poles[1][p].a[k], ComplexF(-1e12f * (v + 1), 1e13f * v));
      EXPECT_EQ(m.poles[1][p].c[k], ComplexF(1e12f * (v + 2), -1e11f * v));
    }
  }
  // Cell 4 (grid (5, 0, 1)) sums its own two poles.
  const float f = 2e13f;
  const std::complex<double> iw(0, 2 * M_PI * f);
  // The expected value is rebuilt in double precision from the loaded tables: entry 3 * 4 + 1 = 13
  // is the y component of cell 4. Each pole contributes together with its complex conjugate, and
  // both terms are subtracted.
  std::complex<double> want = m.eps_inf[3 * 4 + 1];
  for (int p = 0; p < 2; ++p) {
    const std::complex<double> a = m.poles[1][p].a[4];
    const std::complex<double> c = m.poles[1][p].c[4];
    want -= c / (a + iw) + std::conj(c) / (std::conj(a) + iw);
  }
  want += std::complex<double>(0, m.sigma[3 * 4 + 1] / (2 * M_PI * f * EPSILON_0));
  const ComplexF got = m.permittivity(f, 1, 5, 0, 1);
  // Both parts are measured against the magnitude of the whole value, so a small part does not
  // demand more than float precision gives.
  EXPECT_NEAR(got.real(), want.real(), 1e-5 * std::abs(want));
  EXPECT_NEAR(got.imag(), want.imag(), 1e-5 * std::abs(want));
}

TEST_F(CustomMediaLoad, ModulationNonlinearAndClamping) {
  const std::string path = one_medium_file([](hid_t g) {
    test::remove_link(g, "modulation_frequency");
    test::write_floats(g, "modulation_frequency", {0, 1e9f, 0});
    test::write_floats(g, "eps_modulate_phi_y", {5, 6});  // no amplitude: not read
    test::write_floats(g, "sigma_modulate_amp_y", {0.5f, 0.25f});
    // One phase more than there are amplitudes: the surplus is dropped and the amplitudes set the
    // length. Too few phases are an error, as ShortOrMissingDatasetsFail checks.
    test::write_floats(g, "sigma_modulate_phi_y", {1, 2, 3});
    test::write_floats(g, "eps_modulate_amp_x", {9});  // x is not modulated
    test::write_floats(g, "eps_modulate_phi_x", {9});
    test::write_floats(g, "nonlinear_spec_numiters", {2});
    // Only the first value, 0.125, is expected in the medium.
    test::write_floats(g, "nonlinear_spec_chi3", {0.125f, 4});
    test::write_floats(g, "nonlinear_spec_c_h", {3});
    test::write_bools(g, "clamp_sides", {true, false, false, false, false, true});
  });
  const CustomMediaSet set = load_custom_media(path);
  const CustomMedium& m = as_custom(set.media.at(0));
  EXPECT_EQ(m.modulation_frequency, (std::array<float, 3>{0, 1e9f, 0}));
  EXPECT_TRUE(m.eps_modulation[0].empty());
  EXPECT_TRUE(m.eps_modulation[1].empty());
  EXPECT_EQ(m.sigma_modulation[1], (std::vector<ComplexF>{{0.5f, 1}, {0.25f, 2}}));
  std::array<float, kNonlinearCount> nonlinear{};
  // Fixed slots of the nonlinear array: numiters in 0, chi3 in 5 and c_h in 13. Slots without a
  // dataset stay zero.
  nonlinear[0] = 2;
  nonlinear[5] = 0.125f;
  nonlinear[13] = 3;
  EXPECT_EQ(m.nonlinear, nonlinear);
  EXPECT_EQ(m.clamp_sides, (std::array<bool, 6>{true, false, false, false, false, true}));
  // A grid cell outside the stored range maps to the nearest stored one: i = 0 rises to 4 and k =
  // 9 falls to 2, giving material cell 2.
  EXPECT_EQ(m.cell_index(0, 0, 9), m.cell_index(4, 0, 2));
}

TEST_F(CustomMediaLoad, IgnoredOptionalData) {
  const std::string path = one_medium_file([](hid_t g) {
    // With zero iterations the chi3 value below is ignored and the whole array stays zero.
    test::write_floats(g, "nonlinear_spec_numiters", {0});
    test::write_floats(g, "nonlinear_spec_chi3", {5});
    // Five flags instead of six: the dataset is ignored as a whole, not rejected.
    test::write_bools(g, "clamp_sides", {true, true, true, true, true});
  });
  const CustomMediaSet set = load_custom_media(path);
  const CustomMedium& m = as_custom(set.media.at(0));
  EXPECT_EQ(m.nonlinear, (std::array<float, kNonlinearCount>{}));
  EXPECT_EQ(m.clamp_sides, (std::array<bool, 6>{}));
}

TEST_F(CustomMediaLoad, NoCustomMedia) {
  const std::string empty_index = temp_path("empty.h5");
  {
    H5File file(empty_index);
    write_index(file.id(), {});
  }
  EXPECT_TRUE(load_custom_media(empty_index).media.empty());
  const std::string no_group = temp_path("nogroup.h5");
  { H5File file(no_group); }
  // A file without the custom_medium group counts as having no custom media, whereas a file that
  // cannot be found throws.
  const CustomMediaSet set = load_custom_media(no_group);
  EXPECT_TRUE(set.media.empty());
  EXPECT_TRUE(set.istr_ind.empty());
  EXPECT_THROW(load_custom_media(temp_path("does_not_exist.h5")), SpecFormatError);
}

// Each broken file must fail the load rather than build a medium from values
// that are not there.
TEST_F(CustomMediaLoad, ShortOrMissingDatasetsFail) {
  struct Case {
    const char* what;
    std::function<void(hid_t)> tweak;
  };
  auto replace_floats = [](const char* name, std::vector<float> v) {
    // Captured by value because the returned lambda runs later, in the loop over the cases, when
    // the factory's parameters are gone. The name pointer stays valid because the callers pass
    // string literals.
    return [name, v](hid_t g) {
      test::remove_link(g, name);
      test::write_floats(g, name, v);
    };
  };
  auto replace_u32 = [](const char* name, std::vector<std::uint32_t> v) {
    return [name, v](hid_t g) {
      test::remove_link(g, name);
      test::write_u32(g, name, v);
    };
  };
  auto replace_bools = [](const char* name, std::vector<bool> v) {
    return [name, v](hid_t g) {
      test::remove_link(g, name);
      test::write_bools(g, name, v);
    };
  };
  auto drop = [](const char* name) { return [name](hid_t g) { test::remove_link(g, name); }; };
  // Makes y dispersive with two poles for six cells. An ai_count other than 12 or a missing ci
  // table then breaks the set in just one place.
  auto dispersive_y = [](int ai_count, bool with_ci) {
    return [=](hid_t g) {
      test::remove_link(g, "dispersive");
      test::write_bools(g, "dispersive", {false, true, false});
      test::write_floats(g, "pole_ar_y", std::vector<float>(12, -1));
      test::write_floats(g, "pole_ai_y", std::vector<float>(ai_count, 0));
      test::write_floats(g, "pole_cr_y", std::vector<float>(12, 1));
      if (with_ci) test::write_floats(g, "pole_ci_y", std::vector<float>(12, 0));
    };
  };
  const Case cases[] = {
      {"eps_inf short", replace_floats("eps_inf", std::vector<float>(17, 1))},
      {"eps_inf missing", drop("eps_inf")},
      {"sigma long", replace_floats("sigma", std::vector<float>(19, 0))},
      {"inds_range missing", drop("inds_range")},
      {"inds_range five values", replace_u32("inds_range", {4, 6, 0, 1, 0})},
      {"inds_range lo above hi", replace_u32("inds_range", {6, 4, 0, 1, 0, 3})},
      {"inds_range empty axis", replace_u32("inds_range", {4, 4, 0, 1, 0, 3})},
      {"subpixel two values", replace_bools("subpixel", {true, true})},
      {"subpixel_identifier empty", replace_u32("subpixel_identifier", {})},
      {"dispersive missing", drop("dispersive")},
      {"pole ai short", dispersive_y(11, true)},
      {"pole ci missing", dispersive_y(12, false)},
      {"modulation_frequency missing", drop("modulation_frequency")},
      {"modulation phases short",
       [](hid_t g) {
         test::remove_link(g, "modulation_frequency");
         test::write_floats(g, "modulation_frequency", {1e9f, 0, 0});
         test::write_floats(g, "eps_modulate_amp_x", {1, 2});
         test::write_floats(g, "eps_modulate_phi_x", {1});
       }},
      {"nonlinear numiters empty", [](hid_t g) { test::write_floats(g, "nonlinear_spec_numiters", {}); }},
  };
  for (const Case& c : cases) {
    const std::string path = one_medium_file(c.tweak);
    // The case's label is printed on failure, since all cases share this one expectation.
    EXPECT_THROW(load_custom_media(path), SpecFormatError) << c.what;
  }
  // An index entry without its group.
  const std::string path = temp_path("missing_group.h5");
  {
    H5File file(path);
    // Entry 4 has no group, and the whole load must fail even though medium 3 is intact.
    write_index(file.id(), {3, 4});
    write_medium(file.id(), "custom_medium/custom_0003");
  }
  EXPECT_THROW(load_custom_media(path), SpecFormatError);
}

TEST_F(DatasetReaders, MissingDatasetLeavesVectorUnchanged) {
  const std::string path = temp_path("readers.h5");
  H5File file(path);
  test::write_doubles(file.id(), "d", {1.5, 2.5, 1e300});
  test::write_bools(file.id(), "b", {true, false});
  std::vector<float> f{9};
  // A missing dataset is reported as -1 and leaves the caller's value in place, which lets
  // optional data keep a default.
  EXPECT_EQ(read_float_dataset(file.id(), "nothing", f), -1);
  EXPECT_EQ(f, std::vector<float>{9});
  // Success returns 0 and replaces the old content, so the 9 is gone.
  EXPECT_EQ(read_float_dataset(file.id(), "d", f), 0);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], 1.5f);
  // Doubles are narrowed to float: 1e300 exceeds the float range and arrives as infinity, without
  // an error being reported.
  EXPECT_TRUE(std::isinf(f[2]));
  std::vector<bool> b;
  EXPECT_EQ(read_bool_dataset(file.id(), "b", b), 0);
  EXPECT_EQ(b, (std::vector<bool>{true, false}));
  std::vector<std::uint32_t> u{1};
  EXPECT_EQ(read_int_dataset(file.id(), "nothing", u), -1);
  EXPECT_EQ(u, std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace kalvorn
