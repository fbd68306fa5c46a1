#include "inference/linear_assignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaly::inference {

namespace {

// Hungarian method with potentials (shortest augmenting paths), for a square matrix; returns the
// column of each row.
std::vector<std::size_t> solve_square(const std::vector<double>& a, std::size_t n) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1-based arrays, as the method is usually written: index 0 is the virtual start.
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0);
  std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::vector<double> minv(n + 1, inf);
    std::vector<bool> used(n + 1, false);
    do {
      used[j0] = true;
      const std::size_t i0 = p[j0];
      double delta = inf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const double cur = a[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<std::size_t> column_of(n, 0);
  for (std::size_t j = 1; j <= n; ++j)
    if (p[j] != 0) column_of[p[j] - 1] = j - 1;
  return column_of;
}

}  // namespace

Assignment linear_assignment(const std::vector<double>& cost, std::size_t rows, std::size_t columns,
                             double cost_limit) {
  Assignment out;
  // A NaN limit admits nothing; an infinite one is as good as a large one for costs of any sense.
  if (std::isnan(cost_limit)) cost_limit = -1.0;
  cost_limit = std::clamp(cost_limit, -1e12, 1e12);
  if (rows == 0 || columns == 0) {
    for (std::size_t i = 0; i < rows; ++i) out.unmatched_rows.push_back(i);
    for (std::size_t j = 0; j < columns; ++j) out.unmatched_columns.push_back(j);
    return out;
  }
  // Extended square matrix: real pairs top left, a dummy partner for every row and column at half the
  // limit, dummy-to-dummy free. Pairs beyond the limit cost more than both dummies together.
  const std::size_t n = rows + columns;
  const double half = cost_limit / 2.0;
  const double forbidden = std::abs(cost_limit) * 2.0 + 1.0;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double c;
      if (i < rows && j < columns) {
        c = cost[i * columns + j];
        if (!(c <= cost_limit)) c = forbidden;
      } else if (i < rows || j < columns) {
        c = half;
      } else {
        c = 0.0;
      }
      a[i * n + j] = c;
    }
  }
  const std::vector<std::size_t> column_of = solve_square(a, n);
  std::vector<bool> column_taken(columns, false);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t j = column_of[i];
    if (j < columns && cost[i * columns + j] <= cost_limit) {
      out.matches.emplace_back(i, j);
      column_taken[j] = true;
    } else {
      out.unmatched_rows.push_back(i);
    }
  }
  for (std::size_t j = 0; j < columns; ++j)
    if (!column_taken[j]) out.unmatched_columns.push_back(j);
  return out;
}

}  // namespace tessaly::inference
