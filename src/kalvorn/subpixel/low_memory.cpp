/*
 * Weighs one planned buffer, plus half its size as headroom, against the free physical memory
 * sysconf reports, and at most prints a line.
 */
#include "kalvorn/subpixel/low_memory.h"

#include <unistd.h>

#include <cstdio>

namespace kalvorn {

bool memory_is_low(double count, double bytes_per_element, double available_bytes) {
  // Worked in doubles: 1e9 cells of 144 bytes warn below 2.16e11 available bytes.
  return count * bytes_per_element * 1.5 > available_bytes;
}

void warn_low_memory(double count, double bytes_per_element) {
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const double available = static_cast<double>(static_cast<std::int32_t>(pages)) * static_cast<double>(page_size);
  if (memory_is_low(count, bytes_per_element, available)) {
    std::fputs("Warning: getting close to exhausting RAM, may crash\n", stdout);
  }
}

}  // namespace kalvorn
