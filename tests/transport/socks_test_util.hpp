// Hex texts and a user table for the SOCKS codec tests.
#pragma once

#include <map>
#include <string>

#include "component/auth/authenticator.hpp"

namespace ferrox::testing {

// "05 01 00" (blanks ignored) as bytes.
inline std::string Hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Digits sort before letters in ASCII, and 0x20 folds upper case to lower, so 'F' and 'f' both
    // give 15. The text must hold only hex digits and blanks.
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      // -1 means that no first digit is held; an odd last digit is dropped.
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, or bytes from 80 up could shift to a negative index.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class MapAuth final : public component::auth::Authenticator {
 public:
  explicit MapAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {}
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = users_.find(std::string(user));
    // An unknown user and a wrong password give the same false.
    return it != users_.end() && it->second == pass;
  }
  std::vector<std::string> Users() const override {
    std::vector<std::string> out;
    for (const auto& [u, p] : users_) out.push_back(u);
    return out;
  }

 private:
  std::map<std::string, std::string> users_;
};

}  // namespace ferrox::testing
