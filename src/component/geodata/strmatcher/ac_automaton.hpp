// ACAutomaton: the keyword automaton of the MPH matcher group. Patterns are stored reversed and
// hosts are walked from their last byte, over 53 character classes (letters in either case share
// a class). Only the node reached at each step is examined for a pattern end: fail links steer
// the walk but are not followed for marks, so a keyword is reported when the walk stands on its
// own end node.
//
// Bytes 127 to 255 have no class. A keyword holding one can never be spelled by a walk and is not
// added; such a byte in a host sends the walk back to the root, like a byte no keyword contains.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "component/geodata/strmatcher/strmatcher.hpp"

namespace ferrox::component::geodata::strmatcher {

class ACAutomaton {
 public:
  static constexpr int kClasses = 53;

  ACAutomaton();

  // Adds a pattern of type Substr (or Domain, which also marks the node after a ".").
  void Add(std::string_view pattern, Type type);
  // Computes the fail links and completes the edges; call once after the last Add.
  void Build();
  bool Match(std::string_view text) const;

 private:
  struct Edge {
    uint32_t next_node = 0;  // 0: the root
    bool edge_type = false;  // true: a trie edge; false: a fail edge
  };
  struct MatchType {
    Type match_type = Type::Full;
    bool exist = false;
  };
  using Node = std::array<Edge, kClasses>;

  uint32_t NewNode();

  std::vector<Node> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  uint32_t count_ = 0;  // nodes created after the root
};

}  // namespace ferrox::component::geodata::strmatcher
