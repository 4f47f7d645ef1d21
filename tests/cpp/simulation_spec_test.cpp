/*
 * Writes a small JSON specification and a companion HDF5 file into a temporary directory, runs
 * load_simulation_spec on both paths, and checks the filled SimulationSpec or the way the load
 * ended. Tests start from one complete base document and change a few keys, so the result can be
 * traced to that change. Three endings are told apart: 0 on success, -1 with a message on standard
 * error, and process exit with code 1 for disallowed subpixel methods or extrusion bounds. A
 * derived fixture adds per-structure media to the HDF5 file, and the last test exercises the
 * extrusion tolerances without any files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "h5_fixture.h"
#include "kalvorn/scene/custom_medium.h"
#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/simulation_spec.h"
#include "temp_dir.h"

namespace kalvorn {
namespace {

using nlohmann::json;

// EXPECT_EXIT treats this as a regular expression searched for in the child's standard error,
// hence the escaped periods. The wording, spelling included, has to match what the process prints.
constexpr const char* kInternalError = "An internal error has occured\\. Please contact Zarnokel support\\.";

// The box is centred on the origin with unit spans, so it covers -0.5 to 0.5 on each axis until a
// test overrides a span. str_index identifies the structure and mat_index selects its medium.
json box_structure(int str_index, int mat_index, const char* name = "s") {
  return {{"type", "Box"},       {"name", name},     {"str_index", str_index}, {"mat_index", mat_index},
          {"x_cent", 0},         {"y_cent", 0},      {"z_cent", 0},            {"x_span", 1},
          {"y_span", 1},         {"z_span", 1}};
}

// Only a permittivity of exactly 1 makes the loader treat this as background; other values give an
// ordinary medium. The three empty arrays are the pole lists, one per component.
json vacuum_like(double permittivity) {
  return {{"type", "Medium"}, {"permittivity", permittivity}, {"conductivity", 0}, {"poles", {json::array(), json::array(), json::array()}}};
}

// A complete specification with one dielectric box.
json base_spec() {
  // Some values are picked to expose conversions: the axis is fractional, and 0.1 has no exact
  // float form. Others are relied on by later tests: y is the periodic axis, edge correction is
  // off for pec but on for lossy_metal, and medium_list holds a single entry, so 0 is its only
  // valid index.
  return {
      {"version", "2.13"},
      {"run_time", 1e-12},
      {"shutoff", 1e-5},
      {"courant", 0.99},
      {"courant_scaling", 0.5},
      {"symmetry", {0, 1, -1}},
      {"subpixel_method",
       {{"dielectric", {{"type", "PolarizedAveraging"}}},
        {"metal", {{"type", "Staircasing"}}},
        {"pec", {{"type", "PECConformal"}, {"edge_singularity_correction", false}}},
        {"pmc", {{"type", "Staircasing"}}},
        {"lossy_metal", {{"type", "SurfaceImpedance"}, {"edge_singularity_correction", true}}}}},
      {"normalize_index", 0},
      {"time_step", 1e-17},
      {"total_time_steps", 1000},
      {"fixed_angle_axis", 2.7},
      {"fixed_angle_dir", {0.1, 0.2, 0.3}},
      {"fixed_angle_center", {0, 0, 1}},
      {"periodic_boundary", {false, true, false}},
      {"simulation_bounds", {{-1, -2, -3}, {1, 2, 3}}},
      {"medium_list", {vacuum_like(2.25)}},
      {"struct_list", {box_structure(0, 0)}},
      {"sources", json::array()},
      {"monitor_list", json::array()},
      {"internal_absorbers", json::array()},
  };
}

// GoogleTest builds a new fixture object for each test, so spec_ starts out default-constructed.
// Within one test, repeated calls to load fill the same spec_; tests that must rule out leftovers
// from an earlier load pass a local SimulationSpec instead.
class SimulationSpecLoad : public test::TempDirTest {
 protected:
  void SetUp() override {
    json_path_ = temp_path("spec.json");
    hdf5_path_ = temp_path("input.h5");
    // A load fails when the HDF5 path does not exist, so a file without custom media is put there
    // even for tests that look only at the JSON. The local object goes out of scope before any
    // load opens the path.
    test::H5File file(hdf5_path_);
  }

  void write_json(const std::string& text) {
    // Opening the stream truncates the file, so each call replaces the previous document. The
    // destructor flushes and closes it on return, which must happen before the loader reads the
    // path.
    std::ofstream out(json_path_);
    out << text;
  }

  int load(const json& doc) {
    // dump writes enough digits for a double to survive the round trip, which the extrusion test
    // needs: its bounds miss the domain by fractions of 2^-21.
    write_json(doc.dump());
    return load_simulation_spec(spec_, json_path_, hdf5_path_);
  }

  // Loads and returns what the loader wrote to standard error.
  std::string load_failing(const json& doc, int expected = -1) {
    ::testing::internal::CaptureStderr();
    // The capture must already be running here and must be ended right after, because GoogleTest
    // allows only one standard error capture at a time. It is read before the check on rc, so it
    // ends whatever the load returned.
    const int rc = load(doc);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, expected) << doc.dump();
    return err;
  }

  std::string json_path_;
  std::string hdf5_path_;
  SimulationSpec spec_;
};

TEST_F(SimulationSpecLoad, SettingsAndBounds) {
  json doc = base_spec();
  // Only the upper x bound is infinite, so one load covers both the replaced value and ordinary
  // ones: the y period is 2 - (-2) = 4.
  doc["simulation_bounds"] = {{-1, -2, -3}, {"Infinity", 2, 3}};
  doc["relax_courant"] = true;
  doc["struct_list"].push_back(box_structure(1, 0, "b"));
  doc["struct_list"][1]["public_str_index"] = 12;
  ASSERT_EQ(load(doc), 0);
  EXPECT_EQ(spec_.version, "2.13");
  EXPECT_EQ(spec_.run_time, 1e-12f);
  EXPECT_EQ(spec_.courant_scaling, 0.5f);
  EXPECT_EQ(spec_.symmetry, (std::array<std::int32_t, 3>{0, 1, -1}));
  EXPECT_EQ(spec_.total_time_steps, 1000);
  // The axis 2.7 is truncated, not rounded. The direction on the next line passes through float
  // before being widened, so it equals 0.1f and not the double 0.1.
  EXPECT_EQ(spec_.fixed_angle_axis, 2);
  EXPECT_EQ(spec_.fixed_angle_dir[0], static_cast<double>(0.1f));
  EXPECT_TRUE(spec_.relax_courant);
  EXPECT_EQ(spec_.periodic_boundary, (std::array<bool, 3>{false, true, false}));
  // The order is dielectric, metal, pec, pmc, lossy_metal. With the base document that reads
  // PolarizedAveraging 3, Staircasing 0, PECConformal 5, Staircasing 0, SurfaceImpedance 7.
  EXPECT_EQ(spec_.method_codes, (std::array<std::int32_t, 5>{3, 0, 5, 0, 7}));
  EXPECT_FALSE(spec_.pec_edge_correction);
  EXPECT_TRUE(spec_.lossy_metal_edge_correction);
  // "Infinity" becomes 1e20; adding 1 is below the double step there.
  EXPECT_EQ(spec_.bounds[1], 1e20);
  EXPECT_EQ(spec_.periods[0], 1e20);
  EXPECT_EQ(spec_.periods[1], 4.0);
  // This is 2^44. Floats near 1e20 are 2^43 apart and the tolerance is twice that spacing, so one
  // infinite bound sets a huge tolerance for the whole domain.
  EXPECT_EQ(spec_.domain_tolerance, 17592186044416.0);
  // One entry per structure in list order; a structure without the key gets -1.
  EXPECT_EQ(spec_.public_str_indices, (std::vector<std::int32_t>{-1, 12}));
  ASSERT_EQ(spec_.structures.size(), 2u);
  EXPECT_EQ(spec_.structures[0]->medium, 0);
  // The lossy_metal method asks for correction, yet the flag stays false, as both boxes use a
  // plain dielectric. MediumIdRewrites shows it true once a LossyMetal structure is present.
  EXPECT_FALSE(spec_.needs_edge_correction);
  EXPECT_FALSE(spec_.has_pmc);
  // Nothing applied: the default extrusion bounds stay infinite.
  EXPECT_EQ(spec_.extrusion_bounds.apply, (std::array<bool, 6>{}));
  EXPECT_TRUE(std::isinf(spec_.extrusion_bounds.bound[0]));
}

TEST_F(SimulationSpecLoad, InfinityOnlyReplacesTheExactString) {
  json doc = base_spec();
  doc["struct_list"][0]["x_span"] = "Infinity";
  ASSERT_EQ(load(doc), 0);
  const BoundingBox box = spec_.structures[0]->geometry->cached_bounding_box();
  // The replaced span is 1e20 and the box is centred on 0, so its upper face lies at half of that.
  EXPECT_EQ(box.xmax, 5e19);

  json lower = base_spec();
  lower["struct_list"][0]["x_span"] = "infinity";
  const std::string err = load_failing(lower);
  EXPECT_NE(err.find("Error: unsupported or malformed geometry type 'Box'."), std::string::npos) << err;
}

TEST_F(SimulationSpecLoad, SubpixelMethodCodes) {
  json doc = base_spec();
  // VolumetricAveraging has two codes, chosen by staircase_normal_component: true gives 2, as for
  // metal here, and false gives 1, as for lossy_metal below.
  doc["subpixel_method"]["metal"] = {{"type", "VolumetricAveraging"}, {"staircase_normal_component", true}};
  doc["subpixel_method"]["lossy_metal"] = {{"type", "VolumetricAveraging"}, {"staircase_normal_component", false}};
  doc["subpixel_method"]["pmc"] = {{"type", "HeuristicPECStaircasing"}};
  doc["subpixel_method"]["dielectric"] = {{"type", "ContourPathAveraging"}};
  doc["subpixel_method"]["pec"] = {{"type", "PECConformal"}, {"edge_singularity_correction", true}};
  ASSERT_EQ(load(doc), 0);
  EXPECT_EQ(spec_.method_codes, (std::array<std::int32_t, 5>{4, 2, 5, 6, 1}));
  EXPECT_TRUE(spec_.pec_edge_correction);
  // VolumetricAveraging carries no edge_singularity_correction key, so the flag that
  // SurfaceImpedance turned on in the base document is off here.
  EXPECT_FALSE(spec_.lossy_metal_edge_correction);
}

// These methods are known for some other class but not for the one they are assigned to, apart
// from the last two, which have no type and an unknown one. A class missing altogether is a
// different case: MalformedDocumentsFail expects -1 for it.
TEST_F(SimulationSpecLoad, DisallowedMethodTypesEndTheProcess) {
  const std::pair<const char*, json> cases[] = {
      {"metal", {{"type", "SurfaceImpedance"}}},
      {"dielectric", {{"type", "PECConformal"}, {"edge_singularity_correction", false}}},
      {"pmc", {{"type", "PolarizedAveraging"}}},
      {"pec", json::object()},
      {"lossy_metal", {{"type", "Unknown"}}},
  };
  for (const auto& [cls, method] : cases) {
    json doc = base_spec();
    doc["subpixel_method"][cls] = method;
    // The load runs in a child process, since it ends that process; spec_ in the parent stays
    // untouched.
    EXPECT_EXIT(load(doc), ::testing::ExitedWithCode(1), kInternalError) << cls;
  }
}

TEST_F(SimulationSpecLoad, ExtrusionBoundChecks) {
  auto with_bounds = [](json apply, json bounds) {
    json doc = base_spec();
    doc["apply_extrusion_bounds"] = std::move(apply);
    doc["extrusion_clipping_bounds"] = std::move(bounds);
    return doc;
  };
  // Domain tolerance: float_tolerance(3) = 2^-21.
  const double tol = 0x1p-21;
  // Half a tolerance outside the domain is accepted on both x faces; the failing cases below go
  // two tolerances out and are refused.
  json ok = with_bounds({{true, false, true}, {true, false, false}}, {{-1 - tol / 2, 0, -3}, {1 + tol / 2, 0, 0}});
  ASSERT_EQ(load(ok), 0);
  // JSON gives all lower faces and then all upper faces, while the stored arrays interleave them
  // per axis: x lower, x upper, y lower, y upper, z lower, z upper. Index 4 is therefore the lower
  // z face.
  EXPECT_EQ(spec_.extrusion_bounds.apply, (std::array<bool, 6>{true, true, false, false, true, false}));
  EXPECT_EQ(spec_.extrusion_bounds.bound[4], -3.0);
  EXPECT_EQ(spec_.extrusion_bounds.tol[4], 0x1p-21);  // float_tolerance(max(1, 3))
  EXPECT_EQ(spec_.extrusion_bounds.tol[5], 0x1p-22);  // float_tolerance(max(1, 0))
  // Only one of the two keys: nothing is applied.
  json half = base_spec();
  half["apply_extrusion_bounds"] = {{true, true, true}, {true, true, true}};
  // spec_ still holds the bounds applied by the first load, so a new object is needed to show that
  // the defaults remain.
  SimulationSpec other;
  write_json(half.dump());
  ASSERT_EQ(load_simulation_spec(other, json_path_, hdf5_path_), 0);
  EXPECT_EQ(other.extrusion_bounds.apply, (std::array<bool, 6>{}));

  const json failing[] = {
      with_bounds({{false, true, false}, {false, false, false}}, {{0, 0, 0}, {0, 0, 0}}),       // periodic y
      with_bounds({{true, false, false}, {false, false, false}}, {{-1 - 2 * tol, 0, 0}, {0, 0, 0}}),
      with_bounds({{false, false, false}, {false, false, true}}, {{0, 0, 0}, {0, 0, 3 + 2 * tol}}),
      with_bounds({{false, false, true}, {false, false, true}}, {{0, 0, 0.5}, {0, 0, 0.5}}),  // lower == upper
  };
  for (const json& doc : failing) EXPECT_EXIT(load(doc), ::testing::ExitedWithCode(1), kInternalError);
}

TEST_F(SimulationSpecLoad, MediumIdRewrites) {
  json doc = base_spec();
  doc["medium_list"] = {
      vacuum_like(1.0),                                                           // 0: vacuum
      vacuum_like(1.0000001),                                                     // 1: just above 1 in float
      {{"type", "PEC"}},                                                          // 2
      {{"type", "Anisotropic"}, {"comp_types", {"Medium", "PEC", "Medium"}}, {"permittivity", {2, 2, 2}},
       {"conductivity", {0, 0, 0}}, {"poles", {json::array(), json::array(), json::array()}}},  // 3
      {{"type", "PMC"}},                                                          // 4
      {{"type", "LossyMetal"}, {"permittivity", 1}, {"conductivity", 10},
       {"poles", {json::array(), json::array(), json::array()}}},                 // 5
  };
  // The boxes at positions 2 and 3 share medium 2, so from there on the list position runs one
  // ahead of the medium index. The last box uses a reserved id directly instead of an index into
  // medium_list.
  doc["struct_list"] = {box_structure(0, 0), box_structure(1, 1), box_structure(2, 2), box_structure(3, 2),
                        box_structure(4, 3), box_structure(5, 4), box_structure(6, 5), box_structure(7, 0xFFFC)};
  ASSERT_EQ(load(doc), 0);
  // A single PEC component turns the whole anisotropic medium into PEC. Medium 1 keeps its index
  // because 1.0000001 rounds to the next float above 1, and LossyMetal keeps index 5.
  const std::int32_t want[] = {MEDIUM_BACKGROUND, 1, MEDIUM_PEC, MEDIUM_PEC, MEDIUM_PEC, MEDIUM_PMC, 5, MEDIUM_PEC};
  ASSERT_EQ(spec_.structures.size(), 8u);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(spec_.structures[s]->medium, want[s]) << s;
  EXPECT_TRUE(spec_.has_pmc);
  EXPECT_TRUE(spec_.needs_edge_correction);
}

TEST_F(SimulationSpecLoad, NonlinearMediumIsNotVacuum) {
  json doc = base_spec();
  json medium = vacuum_like(1.0);
  medium["nonlinear_spec"] = {{"numiters", 1}, {"freq0_set", 0}, {"freq0", 0}, {"n0_set", 0}, {"n0", 0},
                              {"chi3", 1},     {"n2", 0},        {"beta", 0},  {"tau", 0},    {"sigma", 0},
                              {"e_e", 0},      {"e_h", 0},       {"c_e", 0},   {"c_h", 0}};
  doc["medium_list"] = {medium};
  ASSERT_EQ(load(doc), 0);
  // Permittivity 1 alone would have been rewritten to MEDIUM_BACKGROUND; the nonlinear part keeps
  // the real index.
  EXPECT_EQ(spec_.structures[0]->medium, 0);
}

TEST_F(SimulationSpecLoad, ModalPecFramePrefix) {
  json doc = base_spec();
  doc["struct_list"] = {box_structure(0, 0, "__quelvox_modal_pec_frame_"),
                        box_structure(1, 0, "__quelvox_modal_pec_frame_left"),
                        box_structure(2, 0, "__quelvox_modal_pec_frame"), box_structure(3, 0, "x")};
  doc["struct_list"][3].erase("name");
  ASSERT_EQ(load(doc), 0);
  // The trailing underscore belongs to the prefix: the bare prefix matches, the name one character
  // shorter does not, and a missing name counts as no match.
  EXPECT_TRUE(spec_.structures[0]->is_modal_pec_frame);
  EXPECT_TRUE(spec_.structures[1]->is_modal_pec_frame);
  EXPECT_FALSE(spec_.structures[2]->is_modal_pec_frame);
  EXPECT_FALSE(spec_.structures[3]->is_modal_pec_frame);
}

class SimulationSpecCustom : public SimulationSpecLoad {
 protected:
  // Creates the istr_ind list and one zero-padded group per entry, so 3 becomes
  // custom_medium/custom_0003. The first eps_inf value repeats the index, which lets a test tell
  // which group a medium came from, and only index 7 gets a nonzero subpixel_identifier.
  void write_custom(const std::vector<std::int64_t>& istr_ind) {
    test::H5File file(hdf5_path_);
    hid_t g = test::make_group(file.id(), "custom_medium");
    test::write_i64(g, "istr_ind", istr_ind);
    H5Gclose(g);
    for (std::int64_t s : istr_ind) {
      char name[64];
      std::snprintf(name, sizeof name, "custom_medium/custom_%04d", static_cast<int>(s));
      hid_t m = test::make_group(file.id(), name);
      test::write_floats(m, "eps_inf", {static_cast<float>(s), 2, 3});
      test::write_floats(m, "sigma", {0, 0, 0});
      test::write_u32(m, "inds_range", {0, 1, 0, 1, 0, 1});
      test::write_bools(m, "subpixel", {true, true, true});
      test::write_u32(m, "subpixel_identifier", {s == 7 ? 4u : 0u});
      test::write_bools(m, "dispersive", {false, false, false});
      test::write_floats(m, "modulation_frequency", {0, 0, 0});
      // HDF5 keeps a file open while objects in it are open, so each group handle must be closed
      // before the load reopens the file.
      H5Gclose(m);
    }
  }

  json custom_doc(const std::vector<int>& str_indices) {
    json doc = base_spec();
    doc["medium_list"] = {vacuum_like(2.0), {{"type", "Custom"}}};
    doc["struct_list"] = json::array();
    // Every structure names the same "Custom" entry at index 1; str_index alone decides which HDF5
    // medium it receives.
    for (int s : str_indices) doc["struct_list"].push_back(box_structure(s, 1));
    return doc;
  }
};

TEST_F(SimulationSpecCustom, StructuresGetTheirOwnCustomMedium) {
  write_custom({3, 7});
  // Out of ascending order on purpose: each structure still finds its own.
  ASSERT_EQ(load(custom_doc({7, 3})), 0);
  // Two listed media plus two from the HDF5 file. The latter are appended in istr_ind order, so
  // structure 3 owns id 2 and structure 7 owns id 3.
  ASSERT_EQ(spec_.media.size(), 4u);
  EXPECT_EQ(spec_.structures[0]->medium, 3);
  EXPECT_EQ(spec_.structures[1]->medium, 2);
  EXPECT_EQ(spec_.media[3]->eps_inf[0], 7.0f);
  EXPECT_TRUE(spec_.has_subpixel_identifier);
}

TEST_F(SimulationSpecCustom, MissingCustomMediumFails) {
  write_custom({3, 7});
  // 5 lies between the stored 3 and 7, so a lookup that settled for a neighbouring entry would be
  // caught.
  const std::string err = load_failing(custom_doc({3, 5}));
  EXPECT_NE(err.find("structure 5"), std::string::npos) << err;
}

TEST_F(SimulationSpecLoad, InvalidMediumIndexFails) {
  // With one medium in the list, 1 is just past the end. 0xFFFB and 0xFFF9 lie next to reserved
  // ids without being among them.
  for (int mat_index : {1, -1, 0xFFFB, 0xFFF9, 70000}) {
    json doc = base_spec();
    doc["struct_list"][0]["mat_index"] = mat_index;
    SimulationSpec fresh;
    write_json(doc.dump());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_simulation_spec(fresh, json_path_, hdf5_path_), -1) << mat_index;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("'mat_index'"), std::string::npos) << err;
  }
  for (int reserved : {0xFFFA, 0xFFFC, 0xFFFD, 0xFFFF}) {
    json doc = base_spec();
    doc["struct_list"][0]["mat_index"] = reserved;
    SimulationSpec fresh;
    write_json(doc.dump());
    ASSERT_EQ(load_simulation_spec(fresh, json_path_, hdf5_path_), 0) << reserved;
    // Reserved ids skip the range check against medium_list and are stored unchanged.
    EXPECT_EQ(fresh.structures[0]->medium, reserved);
  }
}

TEST_F(SimulationSpecLoad, UnsupportedGeometryRejectsTheSpecification) {
  json doc = base_spec();
  doc["struct_list"].push_back({{"type", "Blob"}, {"name", "thing"}, {"str_index", 4}, {"mat_index", 0}});
  // This entry has no type either, but the exact match below shows that loading stops at the first
  // bad structure.
  doc["struct_list"].push_back({{"name", "later"}, {"str_index", 5}, {"mat_index", 0}});
  EXPECT_EQ(load_failing(doc),
            "Error: unsupported or malformed geometry type 'Blob'.\n"
            "Error loading structure index 4 (name='thing', type='Blob'): unsupported or malformed geometry; "
            "rejecting simulation.\n");
  json missing = base_spec();
  missing["struct_list"] = {{{"str_index", 9}, {"mat_index", 0}}};
  SimulationSpec fresh;
  write_json(missing.dump());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_simulation_spec(fresh, json_path_, hdf5_path_), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: unsupported or malformed geometry type '<missing>'.\n"
            "Error loading structure index 9 (name='', type='<unknown>'): unsupported or malformed geometry; "
            "rejecting simulation.\n");
}

// Anything the loader cannot read ends it through its failure result, with
// a message, never with an exception or a partly read specification.
TEST_F(SimulationSpecLoad, MalformedDocumentsFail) {
  auto without = [](const char* key) {
    json doc = base_spec();
    doc.erase(key);
    return doc;
  };
  auto with = [](const char* key, json value) {
    json doc = base_spec();
    doc[key] = std::move(value);
    return doc;
  };
  json no_mat = base_spec();
  no_mat["struct_list"][0].erase("mat_index");
  json bad_name = base_spec();
  bad_name["struct_list"][0]["name"] = 3;
  json bad_medium = base_spec();
  bad_medium["medium_list"][0]["permittivity"] = "high";
  json no_pec = base_spec();
  no_pec["subpixel_method"].erase("pec");
  json no_flag = base_spec();
  no_flag["subpixel_method"]["metal"] = {{"type", "VolumetricAveraging"}};
  const json cases[] = {
      without("version"),
      with("version", 2.13),
      without("courant"),
      with("symmetry", {0, 0}),
      with("periodic_boundary", {0, 1, 0}),
      with("simulation_bounds", {{-1, -2, -3}}),
      with("fixed_angle_dir", {1, 2}),
      with("total_time_steps", 1e12),
      with("fixed_angle_axis", 1000),
      with("medium_list", json::object()),
      with("struct_list", "none"),
      with("sources", json::object()),
      with("monitor_list", 3),
      with("internal_absorbers", nullptr),
      with("relax_courant", "yes"),
      with("normalize_index", "0"),
      without("subpixel_method"),
      no_pec,
      no_flag,
      no_mat,
      bad_name,
      bad_medium,
      json::array(),
  };
  for (const json& doc : cases) {
    SimulationSpec fresh;
    write_json(doc.dump());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_simulation_spec(fresh, json_path_, hdf5_path_), -1) << doc.dump();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(err.rfind("Error reading simulation specification: ", 0), 0u) << err;
  }
}

TEST_F(SimulationSpecLoad, UnreadableFilesFail) {
  write_json("{\"version\": \"1\", ");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_simulation_spec(spec_, json_path_, hdf5_path_), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("parse"), std::string::npos);

  // Comments are not JSON.
  SimulationSpec commented;
  // The text after the comment line is a valid specification, so the comment is the sole reason to
  // fail.
  write_json("// spec\n" + base_spec().dump());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_simulation_spec(commented, json_path_, hdf5_path_), -1);
  ::testing::internal::GetCapturedStderr();

  SimulationSpec missing;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_simulation_spec(missing, temp_path("absent.json"), hdf5_path_), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot open"), std::string::npos);

  SimulationSpec no_hdf5;
  // The path still holds the commented text, so a valid document goes back first; otherwise the
  // load would fail on the JSON and not on the absent HDF5 file.
  write_json(base_spec().dump());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_simulation_spec(no_hdf5, json_path_, temp_path("absent.h5")), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("HDF5"), std::string::npos);
}

TEST_F(SimulationSpecLoad, InfinityIsOnlyANumberWhereANumberIsRead) {
  // Names and types that happen to read "Infinity" stay strings.
  json doc = base_spec();
  doc["struct_list"][0]["name"] = "Infinity";
  doc["medium_list"][0]["name"] = "Infinity";
  doc["struct_list"].push_back(box_structure(1, 1, "Infinity"));
  doc["medium_list"].push_back(vacuum_like(1.0));
  doc["medium_list"][1]["permittivity"] = "Infinity";  // a number: the scalar form
  doc["struct_list"][1]["y_span"] = "Infinity";
  ASSERT_EQ(load(doc), 0);
  ASSERT_EQ(spec_.structures.size(), 2u);
  // A scalar permittivity fills all three components, so the last one shows the replaced value
  // too.
  EXPECT_EQ(spec_.media[1]->eps_inf[2], 1e20f);
  EXPECT_EQ(spec_.structures[1]->medium, 1);
  EXPECT_EQ(spec_.structures[1]->geometry->cached_bounding_box().ymax, 5e19);

  json typed = base_spec();
  typed["struct_list"][0]["type"] = "Infinity";
  EXPECT_NE(load_failing(typed).find("Error: unsupported or malformed geometry type 'Infinity'."), std::string::npos);
}

TEST(ExtrusionBounds, TolerancesOfUnboundedAndNaNBounds) {
  ExtrusionBounds eb;  // the infinite defaults
  eb.update_tolerances();
  // An infinite bound yields NaN, which compares unequal to itself, hence isnan and not EXPECT_EQ.
  for (double t : eb.tol) EXPECT_TRUE(std::isnan(t));
  eb.bound = {-0.25, 1000.0, std::nan(""), 1.0, -1e20, 0.0};
  // Tolerances are derived from bound, so they are recomputed after the change. Each is twice the
  // float spacing at max(1, |bound|): floats near 1000 are 2^-14 apart, which gives 2^-13.
  eb.update_tolerances();
  EXPECT_EQ(eb.tol[0], 0x1p-22);  // max(1, 0.25) = 1
  EXPECT_EQ(eb.tol[1], 0x1p-13);
  EXPECT_TRUE(std::isnan(eb.tol[2]));  // a NaN bound is not raised to 1
  EXPECT_EQ(eb.tol[3], 0x1p-22);
  EXPECT_EQ(eb.tol[4], 17592186044416.0);
  EXPECT_EQ(eb.tol[5], 0x1p-22);
}

}  // namespace
}  // namespace kalvorn
