// The byte walk of the memory-conservative loader: finds one entry of a list file by name while
// holding only that entry in memory. It relies on the layout a standard encoder writes: every
// entry is the byte 0x0A, a varint length L and the entry message, and every entry message begins
// with its name (0x0A, a varint length C, C bytes). Other entries are skipped by seeking past them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::component::geodata::memconservative {

// The walk's failures, told apart by the loader (all but ErrCodeNotFound lead to the whole-file
// fallback).
const Error& ErrCodeNotFound();            // "code not found": the end of the file was reached
const Error& ErrFailedToReadBytes();       // "failed to read bytes"
const Error& ErrFailedToReadExpectedLen(); // "failed to read expected length of bytes"
const Error& ErrInvalidGeodataFile();      // "invalid geodata file"
const Error& ErrInvalidGeodataVarint();    // "invalid geodata varint length"

// The encoded bytes of the first entry of the file at `path` whose name equals `code` ignoring
// letter case. An open failure gives "failed to open file: <path>, base error: <why>". A length
// that claims more than the rest of the file fails as a short read (nothing that large is
// allocated); an entry too short to hold its own name is an invalid file.
Result<std::string> Decode(const std::string& path, std::string_view code);

}  // namespace ferrox::component::geodata::memconservative
