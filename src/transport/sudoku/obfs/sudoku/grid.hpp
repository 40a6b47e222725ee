// The 4x4 sudoku grids every byte value is mapped to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrox::transport::sudoku::obfs::sudoku {

// 16 cells, row-major (cell = 4 x row + column), each a digit 1 to 4; every row, column and 2x2
// box holds each digit once.
using Grid = std::array<uint8_t, 16>;

inline constexpr size_t kGridCount = 288;

// All 288 grids, in lexicographic order of their cells (the order the tables are shuffled from).
const std::vector<Grid>& GenerateAllGrids();

}  // namespace ferrox::transport::sudoku::obfs::sudoku
