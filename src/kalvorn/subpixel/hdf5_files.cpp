#include "kalvorn/subpixel/hdf5_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "kalvorn/scene/custom_medium.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/subpixel/grid.h"

namespace kalvorn {
namespace {

// The layout, real part at offset 0 and imaginary part right after it, matches
// std::complex<float>, so arrays of those can be passed to HDF5 without conversion.
hid_t create_complex_type() {
  const hid_t type = H5Tcreate(H5T_COMPOUND, 2 * sizeof(float));
  if (type < 0 || H5Tinsert(type, "r", 0, H5T_NATIVE_FLOAT) < 0 ||
      H5Tinsert(type, "i", sizeof(float), H5T_NATIVE_FLOAT) < 0) {
    internal_error();
  }
  return type;
}

hid_t open_file_or_exit(const char* path) {
  const hid_t file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) internal_error();
  return file;
}

hid_t open_group_or_exit(hid_t location, const char* name) {
  const hid_t group = H5Gopen2(location, name, H5P_DEFAULT);
  if (group < 0) internal_error();
  return group;
}

// The group goes first: HDF5 keeps a file open underneath while objects in it are still open.
void close_input(hid_t group, hid_t file) {
  if (H5Gclose(group) < 0 || H5Fclose(file) < 0) internal_error();
}

// A float dataset that must exist and be readable.
std::vector<float> read_float_values_or_exit(hid_t location, const char* name) {
  std::vector<float> values;
  if (read_float_dataset(location, name, values) != 0) internal_error();
  return values;
}

// The unfinished output's temporary name (a heap copy), or null. The
// internal-error exit and the signal handler below remove that file; it is
// changed only by the output's owner thread while those signals are
// blocked, and the handler does its work on that thread, so it never sees
// the name half-set.
char* pending_output = nullptr;

void remove_pending_output() {
  if (pending_output != nullptr) unlink(pending_output);
}

// Signals that end the job from outside (the caller's end, its parent-death
// signal, Ctrl-C): the temporary file goes first, then the process ends by
// the same signal so that its waiter sees why.
const int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction previous_actions[std::size(kEndingSignals)];

// The thread that owns the output: only it changes the temporary name, with
// the ending signals blocked. The libraries of the process keep threads of
// their own that do not block them, and a signal sent to the process may
// reach one of those while the name is being changed; such a thread hands
// the signal on to the owner, which takes it once the name is whole.
pthread_t output_owner;

extern "C" void remove_output_and_end(int signal_number) {
  if (!pthread_equal(pthread_self(), output_owner)) {
    pthread_kill(output_owner, signal_number);
    return;
  }
  remove_pending_output();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);  // delivered once this handler returns
}

void install_ending_handlers() {
  output_owner = pthread_self();
  struct sigaction action {};
  action.sa_handler = remove_output_and_end;
  sigemptyset(&action.sa_mask);
  for (std::size_t k = 0; k < std::size(kEndingSignals); ++k) {
    sigaction(kEndingSignals[k], &action, &previous_actions[k]);
  }
}

void restore_previous_handlers() {
  for (std::size_t k = 0; k < std::size(kEndingSignals); ++k) {
    sigaction(kEndingSignals[k], &previous_actions[k], nullptr);
  }
}

class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kEndingSignals) sigaddset(&set, signal_number);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Call with the ending signals blocked. Null clears the name (the file is
// left as it is).
void set_pending_output(const std::string* name) {
  set_internal_error_cleanup(nullptr);
  std::free(pending_output);
  pending_output = nullptr;
  if (name == nullptr) return;
  pending_output = strdup(name->c_str());
  if (pending_output == nullptr) {
    unlink(name->c_str());
    internal_error();
  }
  set_internal_error_cleanup(remove_pending_output);
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// The file that `path` finally names: symbolic links are followed one by one
// (a relative link from its own directory), so the output replaces the last
// link's target and every link stays in place.
std::string resolve_output_path(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::vector<char> buffer(static_cast<std::size_t>(info.st_size) + 256);
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) internal_error();
    const std::string link(buffer.data(), static_cast<std::size_t>(length));
    path = link[0] == '/' ? link : directory_of(path) + "/" + link;
  }
  internal_error();  // a loop of links
}

// Unlike assert, this evaluates its argument in every build, so the HDF5 calls written inside it
// are always made.
void check(bool ok) {
  if (!ok) internal_error();
}

}  // namespace

// The static local is initialised once, even if several threads arrive together. Callers share the
// one handle and must not close it.
hid_t complex_h5_type() {
  static const hid_t type = create_complex_type();
  return type;
}

// Saves the current handler before clearing it, so the destructor can put it back. Nested
// instances must end in reverse order.
Hdf5ErrorsSilenced::Hdf5ErrorsSilenced() {
  H5Eget_auto2(H5E_DEFAULT, &function_, &data_);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

Hdf5ErrorsSilenced::~Hdf5ErrorsSilenced() { H5Eset_auto2(H5E_DEFAULT, function_, data_); }

int read_subdomains(const char* path, std::vector<Subdomain>& subdomains) {
  const hid_t file = open_file_or_exit(path);
  const hid_t group = open_group_or_exit(file, "/subdomains");
  H5G_info_t info;
  check(H5Gget_info(group, &info) >= 0);
  for (hsize_t index = 0; index < info.nlinks; ++index) {
    // The member's kind is found by its index, so a non-group is skipped
    // whatever its name.
    const hid_t member = H5Oopen_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, index, H5P_DEFAULT);
    if (member < 0) continue;  // a dangling link is not a subdomain
    if (H5Iget_type(member) != H5I_GROUP) {
      H5Oclose(member);
      continue;
    }
    // With a null buffer the call returns just the name's length, without the terminating zero. A
    // name of 1023 bytes therefore still fits the 1024-byte buffer below, and a longer one is
    // refused rather than cut short.
    const ssize_t length =
        H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, index, nullptr, 0, H5P_DEFAULT);
    // Names are limited to 1023 bytes.
    if (length < 0 || length > 1023) internal_error();
    char name[1024];
    check(H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, index, name, sizeof name, H5P_DEFAULT) >= 0);
    // Any integer class converts to int32; a float "span_inds" is inconsistent.
    if (H5Lexists(member, "span_inds", H5P_DEFAULT) <= 0) internal_error();
    const hid_t dataset = H5Dopen2(member, "span_inds", H5P_DEFAULT);
    if (dataset < 0) internal_error();
    // The stored class is tested before reading, because HDF5 would convert floats to integers
    // silently.
    const hid_t type = H5Dget_type(dataset);
    if (type < 0 || H5Tget_class(type) != H5T_INTEGER) internal_error();
    check(H5Tclose(type) >= 0 && H5Dclose(dataset) >= 0);
    std::vector<std::int32_t> values;
    if (read_index_list(member, "span_inds", values) != 0 || values.size() < 6) internal_error();
    check(H5Oclose(member) >= 0);

    Subdomain subdomain;
    subdomain.name = name;
    // Values after the sixth are ignored.
    for (int k = 0; k < 6; ++k) subdomain.span[k] = values[k];
    subdomains.push_back(std::move(subdomain));
  }
  close_input(group, file);
  return 0;
}

std::vector<float> read_frequencies(const char* path) {
  const hid_t file = open_file_or_exit(path);
  const hid_t group = open_group_or_exit(file, "frequency");
  std::vector<float> freqs = read_float_values_or_exit(group, "freqs");
  close_input(group, file);
  // Without a frequency the job would write empty datasets and look done.
  if (freqs.empty()) internal_error();
  return freqs;
}

std::array<std::vector<float>, 3> read_grid_lines(const char* path) {
  const hid_t file = open_file_or_exit(path);
  const hid_t group = open_group_or_exit(file, "grid");
  std::array<std::vector<float>, 3> lines;
  const char* names[3] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a) lines[a] = read_float_values_or_exit(group, names[a]);
  close_input(group, file);
  // The grid searches its lines and centres: each axis needs a cell and
  // strictly increasing finite lines, as stored in single precision.
  for (const std::vector<float>& axis : lines) {
    if (axis.size() < 2) internal_error();
    for (std::size_t h = 0; h < axis.size(); ++h) {
      if (!std::isfinite(axis[h]) || (h > 0 && !(axis[h - 1] < axis[h]))) internal_error();
    }
  }
  return lines;
}

// An empty range, lo equal to hi, passes and later yields a dataset with a zero extent. A reversed
// one must stop here, because its negative difference would wrap to a huge unsigned dimension when
// written.
void check_subdomain_spans(const std::vector<Subdomain>& subdomains, const Grid& grid) {
  for (const Subdomain& subdomain : subdomains) {
    for (int a = 0; a < 3; ++a) {
      const std::int64_t lo = subdomain.span[2 * a], hi = subdomain.span[2 * a + 1];
      if (lo < 0 || lo > hi || hi > grid.cell_count(a)) internal_error();
    }
  }
}

OutputFile::OutputFile(const std::string& target) : target_(resolve_output_path(target)), parent_(getppid()) {
  const std::string directory = directory_of(target_);
  install_ending_handlers();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name =
        directory + "/.kalvorn-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".h5.tmp";
    {
      // Exclusive creation tells a name clash (try the next name) from any
      // other failure; the file is known as ours from the moment it exists.
      EndingSignalsBlocked blocked;
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;
      }
      close(fd);
      set_pending_output(&name);
    }
    file_ = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file_ < 0) internal_error();  // removes the file
    return;
  }
  internal_error();
}

OutputFile::~OutputFile() {
  if (file_ >= 0) H5Fclose(file_);
  {
    EndingSignalsBlocked blocked;
    remove_pending_output();
    set_pending_output(nullptr);
  }
  restore_previous_handlers();
}

void OutputFile::commit() {
  check(H5Fclose(file_) >= 0);
  file_ = H5I_INVALID_HID;
  {
    EndingSignalsBlocked blocked;
    // A job whose caller has gone (it is an orphan now) never replaces the
    // output: nobody asked for it any more.
    if (getppid() != parent_) internal_error();
    check(std::rename(pending_output, target_.c_str()) == 0);
    set_pending_output(nullptr);
  }
}

hid_t create_output_group(hid_t file, const std::string& name) {
  const hid_t group = H5Gcreate2(file, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  check(group >= 0);
  return group;
}

void close_output_group(hid_t group) { check(H5Gclose(group) >= 0); }

void write_subdomain_field(hid_t group, const std::vector<Subdomain>& subdomains, const char* name,
                           const std::vector<FrequencyBlock>& blocks, std::size_t index) {
  const Subdomain& subdomain = subdomains[index];
  const auto& s = subdomain.span;
  const hsize_t dims[5] = {subdomain.freqs.size(), static_cast<hsize_t>(s[1] - s[0]),
                           static_cast<hsize_t>(s[3] - s[2]), static_cast<hsize_t>(s[5] - s[4]), 9};
  const std::string field(name);
  check((field == "eps" || field == "mu") && blocks.size() == dims[0]);
  const int first = field == "eps" ? 0 : 9;
  // A zero count skips the write loop, yet the dataset is still created with its empty shape.
  const hsize_t cells = dims[1] * dims[2] * dims[3];
  // Each frequency is written straight from its block: the file holds
  // entries first..first+8 of every cell, which the memory selection picks
  // out of the 18, so no copy of the whole dataset is ever made.
  const hid_t space = H5Screate_simple(5, dims, nullptr);
  check(space >= 0);
  const hid_t dataset = H5Dcreate2(group, name, complex_h5_type(), space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  check(dataset >= 0);
  for (std::size_t f = 0; f < blocks.size() && cells > 0; ++f) {
    check(blocks[f].cells.size() == cells);
    const hsize_t file_start[5] = {f, 0, 0, 0, 0};
    const hsize_t file_count[5] = {1, dims[1], dims[2], dims[3], 9};
    check(H5Sselect_hyperslab(space, H5S_SELECT_SET, file_start, nullptr, file_count, nullptr) >= 0);
    // Memory is seen as one row of 18 complex values per cell; "mu" takes columns 9 to 17. HDF5
    // pairs both selections in row-major order, so with ny = 3 and nz = 4, row (1 * 3 + 2) * 4 + 3
    // = 23 lands at i = 1, j = 2, k = 3.
    const hsize_t memory_dims[2] = {cells, 18};
    const hid_t memory = H5Screate_simple(2, memory_dims, nullptr);
    const hsize_t memory_start[2] = {0, static_cast<hsize_t>(first)};
    const hsize_t memory_count[2] = {cells, 9};
    check(memory >= 0 && H5Sselect_hyperslab(memory, H5S_SELECT_SET, memory_start, nullptr, memory_count, nullptr) >= 0);
    check(H5Dwrite(dataset, complex_h5_type(), memory, space, H5P_DEFAULT, blocks[f].cells.data()) >= 0);
    check(H5Sclose(memory) >= 0);
  }
  check(H5Sclose(space) >= 0 && H5Dclose(dataset) >= 0);
}

}  // namespace kalvorn
