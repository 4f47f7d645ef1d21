#include "kalvorn/subpixel/hdf5_files.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <complex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kalvorn/scene/internal_error.h"
#include "temp_dir.h"

namespace {

// Armed, the next close() of the process first sends the process SIGTERM
// and gives its other threads time to take it: the job closes the
// descriptor of its new temporary file before it records the file's name.
std::atomic<bool> terminate_at_close{false};

}  // namespace

extern "C" int close(int fd) {
  if (terminate_at_close.exchange(false)) {
    kill(getpid(), SIGTERM);
    usleep(300000);
  }
  return static_cast<int>(syscall(SYS_close, fd));
}

namespace kalvorn {
namespace {

class OutputFileTest : public test::TempDirTest {
 protected:
  std::vector<std::string> files() const { return temp_dir_.entries(); }
  void write_earlier() const { std::ofstream(target_) << "earlier"; }
  std::string read_target() const {
    std::ifstream in(target_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const std::string target_ = temp_path("out.h5");
};

TEST_F(OutputFileTest, DatasetsHoldEachCellsTensorsInCOrder) {
  const int nx = 2, ny = 3, nz = 4, nf = 3;
  std::vector<Subdomain> subdomains(1);
  subdomains[0].name = "sub";
  // Begin and end pairs for x, y and z, with sizes 2, 3 and 4. The sizes differ so that swapped
  // axes show up in the dimensions, and x and z start away from zero.
  subdomains[0].span = {5, 5 + nx, 0, ny, 1, 1 + nz};
  subdomains[0].freqs = {1.0f, 2.0f, 3.0f};
  std::vector<FrequencyBlock> blocks(nf);
  for (int f = 0; f < nf; ++f) {
    blocks[f].nx = nx;
    blocks[f].ny = ny;
    blocks[f].nz = nz;
    blocks[f].cells.resize(nx * ny * nz);
    for (int cell = 0; cell < nx * ny * nz; ++cell) {
      // The real part is different for every entry: 18 * cell + e stays below 432, so the steps of
      // 1000 per frequency cannot overlap. Entries 0 to 8 are read back as eps and 9 to 17 as mu.
      for (int e = 0; e < 18; ++e) blocks[f].cells[cell].entries[e] = {1000.0f * f + 18.0f * cell + e, -1.0f * e};
    }
  }
  {
    Hdf5ErrorsSilenced quiet;
    OutputFile output(target_);
    const hid_t group = create_output_group(output.id(), "sub");
    write_subdomain_field(group, subdomains, "eps", blocks, 0);
    write_subdomain_field(group, subdomains, "mu", blocks, 0);
    close_output_group(group);
    // Leaving the scope without this call would discard the output, as the next test shows.
    output.commit();
  }
  EXPECT_EQ(files(), std::vector<std::string>{"out.h5"});

  const hid_t file = H5Fopen(target_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  for (int field = 0; field < 2; ++field) {
    const hid_t dataset = H5Dopen2(file, field == 0 ? "sub/eps" : "sub/mu", H5P_DEFAULT);
    ASSERT_GE(dataset, 0);
    const hid_t space = H5Dget_space(dataset);
    hsize_t dims[5];
    ASSERT_EQ(H5Sget_simple_extent_dims(space, dims, nullptr), 5);
    // Slowest axis first: frequency, x, y, z, then the nine tensor components.
    EXPECT_EQ(std::vector<hsize_t>(dims, dims + 5), (std::vector<hsize_t>{3, 2, 3, 4, 9}));
    std::vector<std::complex<float>> values(nf * nx * ny * nz * 9);
    ASSERT_GE(H5Dread(dataset, complex_h5_type(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    std::size_t at = 0;
    for (int f = 0; f < nf; ++f) {
      for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) {
          for (int k = 0; k < nz; ++k) {
            for (int c = 0; c < 9; ++c) {
              // Cells are stored with z fastest. For f = 1, i = 1, j = 2, k = 3, c = 4 of mu, the
              // cell is (1 * 3 + 2) * 4 + 3 = 23 and the entry 13, so the real part is 1000 + 414
              // + 13 = 1427.
              ASSERT_EQ(values[at++], blocks[f].cells[(i * ny + j) * nz + k].entries[9 * field + c]);
            }
          }
        }
      }
    }
    H5Sclose(space);
    H5Dclose(dataset);
  }
  H5Fclose(file);
}

TEST_F(OutputFileTest, UnfinishedOutputLeavesNoFileAndTheEarlierOneIntact) {
  write_earlier();
  {
    OutputFile output(target_);
    // The returned group id is not closed, so the cleanup at scope end has to work while a group
    // is still open.
    create_output_group(output.id(), "sub");
    EXPECT_EQ(files().size(), 2u);  // the earlier file and the temporary one
  }
  EXPECT_EQ(files(), std::vector<std::string>{"out.h5"});
  EXPECT_EQ(read_target(), "earlier");
}

TEST_F(OutputFileTest, InternalErrorRemovesTheTemporaryFile) {
  write_earlier();
  // The statement runs in a child process. Ending a process runs no destructors of local objects,
  // so the temporary file has to be removed on the error path itself; the parent then inspects the
  // directory.
  EXPECT_EXIT(
      {
        OutputFile output(target_);
        internal_error();
      },
      ::testing::ExitedWithCode(1), "^An internal error has occured\\. Please contact Zarnokel support\\.$");
  EXPECT_EQ(files(), std::vector<std::string>{"out.h5"});
  EXPECT_EQ(read_target(), "earlier");
}

TEST_F(OutputFileTest, EndingSignalOnAnotherThreadWhileTheFileIsCreatedRemovesIt) {
  // The job's process has threads of its own (those of the libraries it
  // loads), which do not block the ending signals: a signal sent to the
  // process while the file is being created reaches one of them.
  write_earlier();
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) pause();
        }).detach();
        terminate_at_close = true;
        OutputFile output(target_);
        std::_Exit(0);  // not reached: the pending signal ends the process
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(files(), std::vector<std::string>{"out.h5"});
  EXPECT_EQ(read_target(), "earlier");
}

}  // namespace
}  // namespace kalvorn
