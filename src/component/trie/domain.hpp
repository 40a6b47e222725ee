// DomainTrie: a mutable trie of domain labels, read from the top-level label down, in which each
// pattern can carry a value. Patterns, shown on example.com:
//   example.com    exactly that name
//   *.example.com  one label in front of example.com
//   .example.com   one or more labels in front of example.com (not example.com itself)
//   +.example.com  example.com and every name under it
// Matching ignores letter case. A trie is filled by one task, then compacted with Optimize (or
// turned into a DomainSet) and only then shared; Search is read-only and safe from any number of
// tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace ferrox::component::trie {

inline constexpr std::string_view kWildcard = "*";
inline constexpr std::string_view kDotWildcard = "";
inline constexpr std::string_view kComplexWildcard = "+";
inline constexpr std::string_view kDomainStep = ".";

// The error of Insert for a pattern that is not a valid domain.
const Error& ErrInvalidDomain();

// Splits `domain` into its labels, lower-cased. Invalid: empty, a final ".", white space at either
// end, or an empty label after the first (the first may be empty: the .example.com form).
std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain);

namespace detail {
// The rules of ValidAndSplitDomain over a name already lower-cased: its labels go to `labels` (room
// for `capacity`), and the answer is their count; 0 for an invalid name, `capacity` + 1 when it has
// more labels than that (nothing is checked then).
size_t SplitLowerDomain(std::string_view lower, std::string_view* labels, size_t capacity);
}  // namespace detail

// The value type of tries that only hold patterns.
using NoValue = std::monostate;

namespace detail {
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

template <typename T>
class DomainTrie;
class DomainSet;

// One trie node. A node's children are held inline while there is one, and in a map from the
// moment a second child is added: most nodes of a domain trie have a single child.
template <typename T>
class Node {
 public:
  const T& Data() const { return data_; }

 private:
  friend class DomainTrie<T>;
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, detail::StringHash, std::equal_to<>>;

  Node* GetChild(std::string_view label) const {
    if (child_map_) {
      auto it = child_map_->find(label);
      return it == child_map_->end() ? nullptr : it->second.get();
    }
    if (child_node_ && child_str_ == label) return child_node_.get();
    return nullptr;
  }

  Node* GetOrNewChild(std::string_view label) {
    if (Node* child = GetChild(label)) return child;
    auto child = std::make_unique<Node>();
    Node* raw = child.get();
    if (!child_map_ && !child_node_) {
      child_str_ = std::string(label);
      child_node_ = std::move(child);
      return raw;
    }
    if (!child_map_) {
      child_map_ = std::make_unique<ChildMap>();
      if (child_node_) child_map_->emplace(std::move(child_str_), std::move(child_node_));
      child_str_.clear();
      child_node_.reset();
    }
    child_map_->emplace(std::string(label), std::move(child));
    return raw;
  }

  bool HasChildren() const { return child_node_ || (child_map_ && !child_map_->empty()); }

  template <typename F>
  void ForEachChild(F&& f) const {
    if (child_map_) {
      for (const auto& [label, child] : *child_map_) f(label, *child);
    } else if (child_node_) {
      f(child_str_, *child_node_);
    }
  }

  void Optimize() {
    if (child_node_) child_node_->Optimize();
    if (!child_map_) return;
    if (child_map_->empty()) {
      child_map_.reset();
      return;
    }
    if (child_map_->size() == 1) {
      auto it = child_map_->begin();
      child_str_ = it->first;
      child_node_ = std::move(it->second);
      child_map_.reset();
      Optimize();
      return;
    }
    // A rebuilt map sheds the spare buckets that incremental inserts left behind.
    auto rebuilt = std::make_unique<ChildMap>();
    rebuilt->reserve(child_map_->size());
    for (auto& [label, child] : *child_map_) {
      child->Optimize();
      rebuilt->emplace(label, std::move(child));
    }
    child_map_ = std::move(rebuilt);
  }

  std::unique_ptr<ChildMap> child_map_;
  std::unique_ptr<Node> child_node_;
  std::string child_str_;
  bool inited_ = false;
  T data_{};
};

template <typename T = NoValue>
class DomainTrie {
 public:
  DomainTrie() = default;
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // Adds a pattern with its value; a pattern stored again gets the new value.
  Error Insert(std::string_view domain, T data = T{}) {
    auto [labels, ok] = ValidAndSplitDomain(domain);
    if (!ok) return ErrInvalidDomain();
    if (labels.front() == kComplexWildcard) {
      // +.example.com is example.com itself plus the .example.com form.
      std::span<const std::string> bare(labels.begin() + 1, labels.end());
      Store(bare, data);
      labels.front().clear();
      Store(labels, std::move(data));
    } else {
      Store(labels, std::move(data));
    }
    return {};
  }

  // The node of the best pattern for `domain`, or nullptr. At every level an exact label wins
  // over "*", and "*" over the "." form; a failed deeper path falls back to the levels above.
  const Node<T>* Search(std::string_view domain) const {
    if (IsEmpty()) return nullptr;  // no pattern: nothing to split the name for
    // An ASCII name of ordinary length is lower-cased and split on the stack: every connection's
    // host (or address text) is looked up in the hosts trie.
    static constexpr size_t kMaxLength = 256;
    static constexpr size_t kMaxLabels = 64;
    if (domain.size() <= kMaxLength) {
      char lower[kMaxLength];
      bool plain = true;
      for (size_t i = 0; i < domain.size() && plain; ++i) {
        const char c = domain[i];
        plain = static_cast<unsigned char>(c) < 0x80;
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      std::string_view labels[kMaxLabels];
      const size_t count = plain ? detail::SplitLowerDomain({lower, domain.size()}, labels, kMaxLabels) : 0;
      if (plain && count <= kMaxLabels) {
        // A name searched for has a first label: the .example.com form is a pattern's alone.
        if (count == 0 || labels[0].empty()) return nullptr;
        const Node<T>* n = SearchFrom(&root_, std::span<const std::string_view>(labels, count), count);
        return n && n->inited_ ? n : nullptr;
      }
    }
    auto [labels, ok] = ValidAndSplitDomain(domain);
    if (!ok || labels.front().empty()) return nullptr;
    const Node<T>* n = SearchFrom(&root_, labels, labels.size());
    return n && n->inited_ ? n : nullptr;
  }

  // Compacts the trie after the last Insert.
  void Optimize() { root_.Optimize(); }

  bool IsEmpty() const { return !root_.HasChildren(); }

  // Visits every pattern (the .example.com form reported as +.example.com) until `visit` answers
  // false. The order is unspecified.
  void Foreach(const std::function<bool(std::string_view)>& visit) const {
    bool go_on = true;
    root_.ForEachChild([&](const std::string& label, const Node<T>& child) {
      if (!go_on) return;
      std::vector<std::string_view> path{label};
      go_on = Recurse(child, path, visit);
      if (go_on && child.inited_) go_on = visit(label);
    });
  }

  // The compact read-only set of this trie's patterns, or nullptr when it holds none.
  std::unique_ptr<DomainSet> NewDomainSet() const;

 private:
  void Store(std::span<const std::string> labels, T data) {
    Node<T>* n = &root_;
    for (size_t i = labels.size(); i-- > 0;) n = n->GetOrNewChild(labels[i]);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  template <typename Labels>
  static const Node<T>* SearchFrom(const Node<T>* node, const Labels& labels, size_t left) {
    if (left == 0) return node;
    const std::string_view last = labels[left - 1];
    if (const Node<T>* child = node->GetChild(last)) {
      const Node<T>* n = SearchFrom(child, labels, left - 1);
      if (n && n->inited_) return n;
    }
    if (const Node<T>* star = node->GetChild(kWildcard)) {
      const Node<T>* n = SearchFrom(star, labels, left - 1);
      if (n && n->inited_) return n;
    }
    return node->GetChild(kDotWildcard);
  }

  // `path` holds the labels from the visited node up to the top level, innermost last.
  static bool Recurse(const Node<T>& node, std::vector<std::string_view>& path,
                      const std::function<bool(std::string_view)>& visit) {
    bool go_on = true;
    node.ForEachChild([&](const std::string& label, const Node<T>& child) {
      if (!go_on) return;
      path.push_back(label);
      if (child.inited_) {
        std::string text = JoinPath(path);
        if (text.starts_with('.')) text.insert(text.begin(), '+');
        go_on = visit(text);
      }
      if (go_on) go_on = Recurse(child, path, visit);
      path.pop_back();
    });
    return go_on;
  }

  static std::string JoinPath(const std::vector<std::string_view>& path) {
    std::string out;
    for (size_t i = path.size(); i-- > 0;) {
      out += path[i];
      if (i != 0) out += '.';
    }
    return out;
  }

  Node<T> root_;
};

// The patterns visited by Foreach, for building a DomainSet.
template <typename T>
std::vector<std::string> CollectPatterns(const DomainTrie<T>& trie) {
  std::vector<std::string> out;
  trie.Foreach([&](std::string_view pattern) {
    out.emplace_back(pattern);
    return true;
  });
  return out;
}

}  // namespace ferrox::component::trie

#include "component/trie/domain_set.hpp"

namespace ferrox::component::trie {

template <typename T>
std::unique_ptr<DomainSet> DomainTrie<T>::NewDomainSet() const {
  return DomainSet::FromPatterns(CollectPatterns(*this));
}

}  // namespace ferrox::component::trie
