/*
 * Runs average_cells over small painted scenes and checks which cells reach the job and what
 * tensors come out. The order is the same throughout: put media and shapes into a CellScene, paint
 * its structure grid, then pass the painted scene, a thread count and a job to average_cells. A
 * counting job shows how often each cell arrives. TensorAveragingJob runs then show that an empty
 * scene leaves identity tensors and that four threads give the same bytes as one.
 */
#include "kalvorn/subpixel/tensor_averaging.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "cell_scene_util.h"

namespace kalvorn {
namespace {

using testing_util::CellScene;

// Counts the cells handed to it.
class RecordingJob final : public AveragingJob {
 public:
  // Takes the lock because average_cells may run a job on several threads. A missing key starts at
  // 0, so the first visit stores 1 and a repeated one shows up as 2.
  void on_cell(std::int64_t i, std::int64_t j, std::int64_t k, CellAnalysis) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++visits[{i, j, k}];
  }
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, int> visits;

 private:
  std::mutex mutex_;
};

TEST(AverageCells, VisitsEveryPaintedCellOfTheSubdomainOnce) {
  CellScene scene;
  const std::uint16_t glass = scene.dielectric(4.0f);
  // Box over cells 2..4 in x, 1..2 in y, 3..6 in z (one index wider when
  // painted); the subdomain cuts it at y = 2.
  scene.add_box({2.2, 1.2, 3.2}, {4.8, 2.8, 6.8}, glass);
  // Begin and end per axis, the end excluded: y holds cells 0 and 1 only.
  const std::array<std::int64_t, 6> range{0, 8, 0, 2, 0, 8};
  scene.paint(range);
  RecordingJob job;
  average_cells(scene.integrators, 1, scene.grid, *scene.spec, scene.structure_grid, job, scene.conformal);
  const auto& extent = scene.structure_grid.extent();
  // An empty extent would let the loop below pass with no visits at all, so the test stops here
  // instead.
  ASSERT_LT(extent[0], extent[1]);
  int expected = 0;
  for (std::int64_t i = 0; i < 8; ++i) {
    for (std::int64_t j = 0; j < 2; ++j) {
      for (std::int64_t k = 0; k < 8; ++k) {
        const bool painted = static_cast<std::uint64_t>(i) >= extent[0] && static_cast<std::uint64_t>(i) < extent[1] &&
                             static_cast<std::uint64_t>(j) >= extent[2] && static_cast<std::uint64_t>(j) < extent[3] &&
                             static_cast<std::uint64_t>(k) >= extent[4] && static_cast<std::uint64_t>(k) < extent[5];
        const auto it = job.visits.find({i, j, k});
        EXPECT_EQ(it == job.visits.end() ? 0 : it->second, painted ? 1 : 0) << i << " " << j << " " << k;
        expected += painted;
      }
    }
  }
  // The loop only looks up cells inside the subdomain; comparing the sizes also catches a visit
  // outside it.
  EXPECT_EQ(static_cast<int>(job.visits.size()), expected);
  EXPECT_GT(expected, 0);

  // Nothing painted: nothing visited, every cell keeps the identity.
  CellScene empty;
  empty.paint();
  std::vector<FrequencyBlock> blocks;
  const std::vector<float> frequencies{1e14f, 2e14f};  // the job keeps a reference
  TensorAveragingJob tensors(frequencies, blocks, {0, 8, 0, 8, 0, 8}, *empty.spec, true);
  average_cells(empty.integrators, 1, empty.grid, *empty.spec, empty.structure_grid, tensors, empty.conformal);
  ASSERT_EQ(blocks.size(), 2u);
  const CellTensors identity = CellTensors::identity();
  for (const FrequencyBlock& block : blocks) {
    // 8 x 8 x 8 cells for each of the two frequencies.
    EXPECT_EQ(block.cells.size(), 512u);
    int changed = 0;
    // Compares bytes, so even -0.0 in place of 0.0 counts as a change.
    for (const CellTensors& cell : block.cells) changed += std::memcmp(&cell, &identity, sizeof cell) != 0;
    EXPECT_EQ(changed, 0);
  }
}

TEST(AverageCells, SeveralThreadsWriteTheSameTensors) {
  // A sphere cutting many cells, the volume kernel under scheme 0, a box with
  // a PMC so that permeabilities are evaluated too.
  CellScene scene(0);
  const std::uint16_t glass = scene.dielectric(3.0f);
  scene.sphere({3.6, 4.0, 4.4}, 2.4, glass);
  scene.add_box({0.8, 0.6, 0.4}, {2.4, 2.6, 2.8}, MEDIUM_PMC);
  scene.spec->has_pmc = true;
  scene.paint();
  std::vector<FrequencyBlock> serial, parallel;
  const std::array<std::int64_t, 6> range{0, 8, 0, 8, 0, 8};
  const std::vector<float> frequencies{1e14f};
  TensorAveragingJob one(frequencies, serial, range, *scene.spec, true);
  average_cells(scene.integrators, 1, scene.grid, *scene.spec, scene.structure_grid, one, scene.conformal);
  TensorAveragingJob four(frequencies, parallel, range, *scene.spec, true);
  average_cells(scene.integrators, 4, scene.grid, *scene.spec, scene.structure_grid, four, scene.conformal);
  // The memcmp below takes its length from the serial run, so unequal sizes have to stop the test
  // first.
  ASSERT_EQ(serial[0].cells.size(), parallel[0].cells.size());
  EXPECT_EQ(std::memcmp(serial[0].cells.data(), parallel[0].cells.data(), serial[0].cells.size() * sizeof(CellTensors)),
            0);
  // Something was averaged, and a PMC permeability is there.
  int averaged = 0, pmc = 0;
  for (const CellTensors& cell : serial[0].cells) {
    // The sphere's medium has 3 and the identity 1, so a value strictly between them can only come
    // from mixing within a cell.
    averaged += cell.entries[0].real() > 1.0f && cell.entries[0].real() < 3.0f;
    pmc += cell.entries[9].real() == -1e8f;
  }
  EXPECT_GT(averaged, 10);
  EXPECT_GT(pmc, 0);
}

}  // namespace
}  // namespace kalvorn
