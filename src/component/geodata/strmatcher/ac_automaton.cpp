/*
 * Matches keywords against a host in one backward walk over a table of nodes and character
 * classes. Add grows the trie, Build turns it into a full automaton by filling missing edges from
 * the fail links, and Match then takes exactly one edge per byte. The vectors trie_, fail_ and
 * exists_ are indexed by the same node number, and NewNode extends them together.
 */
#include "component/geodata/strmatcher/ac_automaton.hpp"

#include <deque>

namespace ferrox::component::geodata::strmatcher {
namespace {

constexpr int8_t kNoClass = -1;
constexpr int kDotClass = 40;

constexpr std::array<int8_t, 256> MakeClassTable() {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = i < 127 ? 0 : kNoClass;  // unlisted ASCII shares class 0
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<int8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<int8_t>(c - 'A');
  constexpr std::string_view kPunct = "!$&'()*+,;=:%-._~";
  for (size_t i = 0; i < kPunct.size(); ++i) t[static_cast<unsigned char>(kPunct[i])] = static_cast<int8_t>(26 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(43 + c - '0');
  return t;
}
constexpr std::array<int8_t, 256> kClass = MakeClassTable();

// Add uses kDotClass as an index, so it must agree with the order of kPunct: "." is at position 14
// there, and 26 + 14 = 40.
static_assert(kClass['.'] == kDotClass && kClass['~'] == 42 && kClass['9'] == 52 && kClass['%'] == 38);

}  // namespace

ACAutomaton::ACAutomaton() { NewNode(); }

uint32_t ACAutomaton::NewNode() {
  trie_.emplace_back();
  fail_.push_back(0);
  exists_.emplace_back();
  return static_cast<uint32_t>(trie_.size() - 1);
}

void ACAutomaton::Add(std::string_view pattern, Type type) {
  for (char ch : pattern) {
    if (kClass[static_cast<unsigned char>(ch)] == kNoClass) return;
  }
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    const int c = kClass[static_cast<unsigned char>(pattern[i])];
    if (trie_[node][c].next_node == 0) {
      ++count_;
      // NewNode can reallocate trie_, so no reference into it may be held across this call.
      const uint32_t fresh = NewNode();
      trie_[node][c] = {fresh, true};
    }
    node = trie_[node][c].next_node;
  }
  // Patterns are stored reversed, so the dot before a name is the step after its last node: the
  // name's own node is marked Full and the dot's node Domain.
  if (type == Type::Domain) {
    exists_[node] = {Type::Full, true};
    if (trie_[node][kDotClass].next_node == 0) {
      ++count_;
      const uint32_t fresh = NewNode();
      trie_[node][kDotClass] = {fresh, true};
    }
    node = trie_[node][kDotClass].next_node;
    exists_[node] = {Type::Domain, true};
    return;
  }
  exists_[node] = {type, true};
}

void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  for (int c = 0; c < kClasses; ++c) {
    if (trie_[0][c].next_node != 0) queue.push_back(trie_[0][c].next_node);
  }
  // Breadth-first order matters: fail_[u] is nearer the root than u, so its row is already
  // complete when it is read here.
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    for (int c = 0; c < kClasses; ++c) {
      const uint32_t via_fail = trie_[fail_[u]][c].next_node;
      const uint32_t v = trie_[u][c].next_node;
      // A nonzero next_node counts as a child, so a second Build would take the filled-in fail
      // edges for children.
      if (v != 0) {
        fail_[v] = via_fail;
        queue.push_back(v);
      } else {
        trie_[u][c] = {via_fail, false};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  uint32_t node = 0;
  bool full = true;
  for (size_t i = text.size(); i-- > 0;) {
    const int c = kClass[static_cast<unsigned char>(text[i])];
    if (c == kNoClass) {
      node = 0;
      full = false;
      continue;
    }
    const Edge& e = trie_[node][c];
    // Stays true only while every step used a trie edge, which means that the bytes read so far
    // spell a path from the root. Full and Domain marks need that; a Substr mark counts anywhere.
    full = full && e.edge_type;
    node = e.next_node;
    const MatchType& m = exists_[node];
    if (m.match_type == Type::Substr) return true;  // only Substr marks set this type
    if (m.match_type == Type::Domain && full) return true;
  }
  return full && exists_[node].exist;
}

}  // namespace ferrox::component::geodata::strmatcher
