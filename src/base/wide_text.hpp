// Text between the engine's UTF-8 and the UTF-16 of the Windows system calls (Windows forms only;
// no Linux file includes this). Invalid sequences are replaced, as the system's conversion does.
#pragma once

#include <string>
#include <string_view>

namespace ferrox::os {

std::string Utf8(std::wstring_view wide);
std::wstring Wide(std::string_view utf8);

}  // namespace ferrox::os
