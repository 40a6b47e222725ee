// DomainSet: a compact, read-only set of domain patterns (the forms of DomainTrie), built from a
// valueless trie or read from the binary form that rule-set files carry. It is a succinct
// (level-order unary degree sequence) encoding of the trie of the patterns written backwards, so
// that a name is matched from its top-level label down with one byte per edge. A set never
// changes once built or read; Has is safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace ferrox::component::trie {

// A synchronous source of bytes: reads at least one byte into the span or fails; a clean end of
// input is Error::EOF_().
using ByteReader = std::function<IoResult(std::span<std::byte>)>;

// Fills `buf` completely: end of input before the first byte is Error::EOF_(), inside it
// Error::UnexpectedEOF(); other read errors come back unchanged.
Error ReadFull(const ByteReader& reader, std::span<std::byte> buf);
// A reader over bytes in memory (which must outlive it).
ByteReader SpanReader(std::span<const std::byte> data);
// The binary forms' shared refusals: "version is invalid", "length is invalid".
const Error& ErrVersionInvalid();
const Error& ErrLengthInvalid();

class DomainSet {
 public:
  // The empty set: matches nothing.
  DomainSet() = default;

  // Builds the set of `patterns` (trie patterns, lower-case, +. forms accompanied by their bare
  // name, as DomainTrie::Foreach reports them). Empty input gives nullptr.
  static std::unique_ptr<DomainSet> FromPatterns(std::vector<std::string> patterns);

  // Whether `name` falls under one of the set's patterns (letter case ignored).
  bool Has(std::string_view name) const;
  // The set in its domain-matcher role: the same as Has.
  bool MatchDomain(std::string_view name) const { return Has(name); }

  // Code points of `text` in reverse order, lower-cased: the key under which a name is matched.
  static std::string ReverseKey(std::string_view text);

  // The encoded arrays, in the layout of the binary form.
  const std::vector<uint64_t>& Leaves() const { return leaves_; }
  const std::vector<uint64_t>& LabelBitmap() const { return label_bitmap_; }
  const std::vector<uint8_t>& Labels() const { return labels_; }

 private:
  friend Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(const ByteReader& reader);

  void Init();  // builds the rank and select indexes over label_bitmap_
  // Number of 1 bits of label_bitmap_ before position p (p may be one past the end).
  uint64_t Ones(uint64_t p) const;
  // Position of the k-th 1 bit (from 0), or false when there are not that many.
  bool Select(uint64_t k, uint64_t* pos) const;
  // First bitmap position of node n's run, or false when the bitmap has no such node.
  bool RunStart(uint64_t n, uint64_t* pos) const;
  bool IsLeaf(uint64_t n) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::vector<uint8_t> labels_;
  std::vector<uint32_t> ranks_;    // ranks_[w] = ones before word w; one entry per word plus one
  std::vector<uint32_t> selects_;  // selects_[j] = word holding the (64·j)-th 1 bit
};

// Reads the binary form: version byte 1, then three big-endian signed 64-bit counts, each
// followed by that many leaves words, label-bitmap words and label bytes. Counts are not trusted
// for allocations: storage grows as the data arrives, so a truncated input fails with the
// reader's error before a large count can exhaust memory.
Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(const ByteReader& reader);
// The same over bytes in memory.
Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const std::byte> data);

}  // namespace ferrox::component::trie
