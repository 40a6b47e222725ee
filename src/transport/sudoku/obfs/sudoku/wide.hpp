// The obfuscation's bulk loops over the 512-bit byte instructions (AVX-512 VBMI2 and VL: byte
// permutes, compress) for processors and systems that have them: the encoder lays out seven
// input bytes' hints and padding chances as 63 fixed places and compresses away the chances not
// taken; the decoder maps 64 raw bytes to clue codes and compresses away the padding, then ANDs
// the four grid sets of a hint set a register at a time. The rest
// of the build needs no new flags: the functions carry their target themselves.
//
// Both produce the same forms as the scalar loops in conn.cpp (every byte as one of its hint sets
// in one of the 24 orders, each padding chance taken with the connection's probability, padding
// from the table's pool), with the random choices drawn differently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/sudoku/obfs/sudoku/rand.hpp"
#include "transport/sudoku/obfs/sudoku/table.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {

// Whether this processor and system can run the functions below; worked out on the first call.
bool WideCodecUsable();

// The input bytes a step of EncodeHintsWide takes, and the room it may write beyond what it
// produces.
inline constexpr size_t kWideEncodeStep = 7;
inline constexpr size_t kWideSlack = 64;

// Encodes the whole steps of [in, in + n) from `out` on, without the final padding chance;
// `pad_limit` is the chance of padding in 4096ths. Returns the end; the input taken is
// n - n % kWideEncodeStep. `out` has room for 9 bytes per input byte and kWideSlack more.
uint8_t* EncodeHintsWide(const Table& table, const uint8_t* in, size_t n, SudokuRand& rng, uint64_t pad_limit,
                         uint8_t* out);

// Writes the clue codes of the hint bytes of [in, in + n) from `codes` on, skipping padding;
// returns how many. `codes` has room for n + kWideSlack.
size_t GatherCluesWide(const Table& table, const uint8_t* in, size_t n, uint8_t* codes);

// Decodes `sets` sets of four clue codes from `codes` into `out`, as Table::DecodeClues does;
// returns false, with `out` partly written, when one of them is no hint set.
bool DecodeCluesWide(const Table& table, const uint8_t* codes, size_t sets, uint8_t* out);

}  // namespace ferrox::transport::sudoku::obfs::sudoku
