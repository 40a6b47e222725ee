/*
 * Takes the time's UTC fields into the record that SetSystemTime reads, and turns a refusal into
 * an error made from the system code.
 */
#include "platform/system_clock.hpp"

#include <windows.h>

namespace ferrox::platform {

Error SetSystemClock(const Time& t) {
  const Time u = t.UTC();
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(u.Year());
  st.wMonth = static_cast<WORD>(u.Month());
  st.wDay = static_cast<WORD>(u.Day());
  st.wHour = static_cast<WORD>(u.Hour());
  st.wMinute = static_cast<WORD>(u.Minute());
  st.wSecond = static_cast<WORD>(u.Second());
  // The division truncates: 1999999 nanoseconds become 1 millisecond.
  st.wMilliseconds = static_cast<WORD>(u.Nanosecond() / 1000000);
  if (!::SetSystemTime(&st)) return Error::FromSystemCode(static_cast<int>(::GetLastError()));
  return {};
}

}  // namespace ferrox::platform
