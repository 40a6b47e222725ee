/*
 * Builds the list of 4x4 grids once, on first use, by backtracking: digits go in cell by cell, and
 * one that already stands in the cell's row, column or box is skipped.
 */
#include "transport/sudoku/obfs/sudoku/grid.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {
namespace {

bool Fits(const Grid& g, int cell, uint8_t d) {
  const int row = cell / 4, col = cell % 4;
  const int box_row = row / 2 * 2, box_col = col / 2 * 2;
  for (int i = 0; i < 4; ++i) {
    if (g[row * 4 + i] == d || g[i * 4 + col] == d) return false;
    if (g[(box_row + i / 2) * 4 + box_col + i % 2] == d) return false;
  }
  return true;
}

void Fill(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  for (uint8_t d = 1; d <= 4; ++d) {
    if (!Fits(g, cell, d)) continue;
    g[cell] = d;
    Fill(g, cell + 1, out);
    // Zero equals no digit, so a cleared cell cannot block candidates once the search backs up.
    g[cell] = 0;
  }
}

}  // namespace

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    out.reserve(kGridCount);
    Grid g{};
    Fill(g, 0, out);
    return out;
  }();
  return grids;
}

}  // namespace ferrox::transport::sudoku::obfs::sudoku
