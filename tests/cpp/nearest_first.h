// What a nearest-first tree search keeps among elements at equal distance,
// told from the order in which a walk of the whole tree meets them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kalvorn::test {

// An element as a walk meets it, with the node whose entries list it.
struct Met {
  std::uint32_t element;
  std::int32_t node;
};

// The element a search that meets `order` ends with, given each element's
// squared distance. Within a node an entry replaces the best only when
// strictly nearer. Entering a node, the search carries the best distance as
// sqrt(best) and squares it again; that can come out a rounding step above
// the best, and then an equally near entry of the new node replaces it.
// The search starts from the bound `start`.
template <class Squared>
std::uint32_t nearest_first_winner(const std::vector<Met>& order, const Squared& squared, double start) {
  double best = start * start;
  double bound = best;
  std::uint32_t winner = 0;
  std::int32_t node = -1;
  for (const Met& m : order) {
    if (m.node != node) {
      node = m.node;
      const double r = std::sqrt(best);
      bound = r * r;
    }
    const double q2 = squared(m.element);
    if (q2 < bound) {
      best = bound = q2;
      winner = m.element;
    }
  }
  return winner;
}

}  // namespace kalvorn::test
