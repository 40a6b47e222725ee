// Reads arbitrary bytes as the binary domain-set form and, when that succeeds, matches a few names
// against the result: the reader must never trust a count and Has must never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "component/trie/domain_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ferrox::component::trie::ReadDomainSetBin;
  auto set = ReadDomainSetBin(std::as_bytes(std::span(data, size)));
  if (!set) return 0;
  for (const char* name : {"example.com", "a.b.example.com", "*", "+", ".", "x..y", "a.b.c.d.e.f.g.h"}) {
    (*set)->Has(name);
  }
  return 0;
}
