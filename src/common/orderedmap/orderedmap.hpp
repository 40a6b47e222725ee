// A map that remembers the order in which keys were first inserted, and keeps it in its YAML and
// JSON forms (the DNS policy keys of the configuration list their entries in a meaningful order).
// Not safe for concurrent use: it is read and written while a configuration is parsed or written.
#pragma once

#include <functional>
#include <limits>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"
#include "common/json/writer.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::common::orderedmap {

template <typename K, typename V>
struct Pair {
  K Key;
  V Value;
};

// "missing key: <key>": the error for an absent key.
template <typename K>
Error KeyNotFoundError(const K& key) {
  return Error::Format("missing key: {}", key);
}

namespace detail {
// The JSON text of an object written pair by pair, each key and value followed by a line feed.
Status UnmarshalJSONObject(std::string_view json, const std::function<void(std::string, yaml::Value)>& set);
Status UnmarshalYAMLMapping(const yaml::Value& node, const std::function<void(std::string, yaml::Value)>& set);
}  // namespace detail

template <typename K, typename V>
class OrderedMap {
 public:
  using PairType = Pair<K, V>;
  // The name decode errors print for this type.
  static constexpr std::string_view kTypeName = "OrderedMap";
  using const_iterator = typename std::list<PairType>::const_iterator;

  // An uninitialised map: empty, and written as null.
  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) { *this = o; }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this == &o) return *this;
    list_ = o.list_;
    initialized_ = o.initialized_;
    Reindex();
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  // An initialised empty map.
  static OrderedMap New() {
    OrderedMap m;
    m.initialized_ = true;
    return m;
  }

  // Replaces the value of a present key in place (returning the old one), or appends the pair.
  std::pair<V, bool> Set(K key, V value) {
    initialized_ = true;
    if (auto it = index_.find(key); it != index_.end()) {
      V old = std::move(it->second->Value);
      it->second->Value = std::move(value);
      return {std::move(old), true};
    }
    list_.push_back(PairType{key, std::move(value)});
    index_.emplace(std::move(key), std::prev(list_.end()));
    return {V{}, false};
  }

  // The value and whether the key is present.
  std::pair<const V*, bool> Get(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return {nullptr, false};
    return {&it->second->Value, true};
  }

  size_t Len() const { return list_.size(); }

  // Pairs from oldest to newest.
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

  // {"k" LF :v LF ,"k2" LF :v2 LF }; null for an uninitialised map. Fails, writing nothing, when a
  // value has no JSON form (a NaN or an infinity).
  Result<std::string> MarshalJSON() const {
    if (!initialized_) return std::string("null");
    std::string out = "{";
    bool first = true;
    for (const auto& p : list_) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, KeyText(p.Key));
      out += "\n:";
      json::Writer w;
      w.Value(p.Value);
      if (w.Err()) return w.Err();
      out += w.str();
      out += '\n';
    }
    out += '}';
    return out;
  }

  // Hook for the engine's JSON writer: the map is embedded in its own layout.
  template <typename W>
  void WriteJSON(W& w) const {
    auto text = MarshalJSON();
    if (text) {
      w.Raw(*text);
    } else {
      // The writer records a value it cannot represent (as null with an error) just as it would
      // have for the offending value itself.
      w.Double(std::numeric_limits<double>::quiet_NaN());
    }
  }

  // Merges the pairs of a JSON object into the map, in the order the text lists them.
  Status UnmarshalJSON(std::string_view json) requires std::is_same_v<K, std::string> &&
                                                      std::is_same_v<V, yaml::Value> {
    initialized_ = true;
    return detail::UnmarshalJSONObject(json, [this](std::string k, yaml::Value v) { Set(std::move(k), std::move(v)); });
  }

  // The YAML mapping node of the pairs in order (null for an uninitialised map).
  yaml::Value MarshalYAML() const requires std::is_same_v<K, std::string> && std::is_same_v<V, yaml::Value> {
    if (!initialized_) return yaml::Value();
    yaml::Map m;
    for (const auto& p : list_) m.emplace_back(yaml::Value(p.Key), p.Value);
    return yaml::Value(std::move(m));
  }

  // Merges a YAML mapping in document order; a key written twice keeps its first position and
  // its last value.
  Status UnmarshalYAML(const yaml::Value& node) requires std::is_same_v<K, std::string> &&
                                                         std::is_same_v<V, yaml::Value> {
    if (node.IsMap()) initialized_ = true;
    return detail::UnmarshalYAMLMapping(node, [this](std::string k, yaml::Value v) { Set(std::move(k), std::move(v)); });
  }

 private:
  static std::string KeyText(const K& key) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) return std::string(key);
    else return fmt::format("{}", key);
  }
  void Reindex() {
    index_.clear();
    for (auto it = list_.begin(); it != list_.end(); ++it) index_.emplace(it->Key, it);
  }

  std::list<PairType> list_;
  std::unordered_map<K, typename std::list<PairType>::iterator> index_;
  bool initialized_ = false;
};

}  // namespace ferrox::common::orderedmap
