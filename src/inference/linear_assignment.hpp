#pragma once

// Minimum-cost matching of rows to columns where a pair may be matched only up to a cost limit.

#include <cstddef>
#include <utility>
#include <vector>

namespace tessaly::inference {

struct Assignment {
  std::vector<std::pair<std::size_t, std::size_t>> matches;  // (row, column), by row
  std::vector<std::size_t> unmatched_rows;
  std::vector<std::size_t> unmatched_columns;
};

// `cost` is rows × columns, row-major. A pair whose cost is above `cost_limit` (or not a number) is
// never matched; among the rest the matching minimises the total cost, where leaving a row and a column
// unmatched costs `cost_limit` together, so a pair is matched only when that pays.
Assignment linear_assignment(const std::vector<double>& cost, std::size_t rows, std::size_t columns, double cost_limit);

}  // namespace tessaly::inference
