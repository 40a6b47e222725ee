// SparseText: a text field that most records leave empty (a process name, a login, a sub-rule
// list). It holds a pointer, a quarter of a string, and reads as a const std::string&.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ferrox::common::json {
class Writer;
}

namespace ferrox::constant {

class SparseText {
 public:
  SparseText() = default;
  SparseText(std::string_view s) { Assign(std::string(s)); }  // NOLINT(google-explicit-constructor)
  SparseText(std::string s) { Assign(std::move(s)); }         // NOLINT(google-explicit-constructor)
  SparseText(const char* s) { Assign(std::string(s)); }       // NOLINT(google-explicit-constructor)
  SparseText(const SparseText& o) : text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}
  SparseText(SparseText&&) noexcept = default;
  SparseText& operator=(const SparseText& o) {
    if (this != &o) Assign(o.str());
    return *this;
  }
  SparseText& operator=(SparseText&&) noexcept = default;
  SparseText& operator=(std::string s) {
    Assign(std::move(s));
    return *this;
  }
  SparseText& operator=(std::string_view s) { return *this = std::string(s); }
  SparseText& operator=(const char* s) { return *this = std::string(s); }

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  bool empty() const { return !text_; }
  size_t size() const { return text_ ? text_->size() : 0; }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  void clear() { text_.reset(); }

  friend bool operator==(const SparseText& a, const SparseText& b) { return a.str() == b.str(); }
  friend bool operator==(const SparseText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SparseText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SparseText& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SparseText& t) { return os << t.str(); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  // An empty text holds nothing.
  void Assign(std::string s) {
    if (s.empty()) {
      text_.reset();
    } else if (text_) {
      *text_ = std::move(s);
    } else {
      text_ = std::make_unique<std::string>(std::move(s));
    }
  }

  std::unique_ptr<std::string> text_;
};

// SparseList: a list of texts that most records never fill (the country codes found for an
// address). Used like an optional list: never filled and filled with nothing are distinct. It
// holds a pointer, a quarter of an optional vector.
class SparseList {
 public:
  using List = std::vector<std::string>;

  SparseList() = default;
  SparseList(std::nullopt_t) {}                                           // NOLINT(google-explicit-constructor)
  SparseList(List list) : list_(std::make_unique<List>(std::move(list))) {}  // NOLINT(google-explicit-constructor)
  SparseList(const SparseList& o) : list_(o.list_ ? std::make_unique<List>(*o.list_) : nullptr) {}
  SparseList(SparseList&&) noexcept = default;
  SparseList& operator=(const SparseList& o) {
    if (this != &o) list_ = o.list_ ? std::make_unique<List>(*o.list_) : nullptr;
    return *this;
  }
  SparseList& operator=(SparseList&&) noexcept = default;
  SparseList& operator=(List list) {
    list_ = std::make_unique<List>(std::move(list));
    return *this;
  }
  SparseList& operator=(std::nullopt_t) {
    list_.reset();
    return *this;
  }

  bool has_value() const { return list_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  List& operator*() { return *list_; }
  const List& operator*() const { return *list_; }
  List* operator->() { return list_.get(); }
  const List* operator->() const { return list_.get(); }
  List& emplace() {
    list_ = std::make_unique<List>();
    return *list_;
  }
  void reset() { list_.reset(); }

  friend bool operator==(const SparseList& a, const SparseList& b) {
    return a && b ? *a == *b : a.has_value() == b.has_value();
  }
  friend bool operator==(const SparseList& a, const List& b) { return a && *a == b; }

  // The list, or null when never filled.
  void WriteJSON(common::json::Writer& w) const;

 private:
  std::unique_ptr<List> list_;
};

}  // namespace ferrox::constant

template <>
struct fmt::formatter<ferrox::constant::SparseText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ferrox::constant::SparseText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(t.str()), ctx);
  }
};
