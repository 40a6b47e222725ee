// The process-wide default URL-test address: used by groups without a "url" of their own, by
// delay tests that name no URL and by the select group's JSON form. The configuration action
// replaces it before each parse; readers take it at the moment of use.
#pragma once

#include <string>

namespace ferrox::constant {

// The address in force (initially kBuiltinCheckURL). Safe from any thread.
std::string DefaultCheckURL();
void SetDefaultCheckURL(std::string url);

// A public HTTPS address that answers 204 with an empty body.
inline constexpr const char* kBuiltinCheckURL = "https://www.google.com/generate_204";

}  // namespace ferrox::constant
