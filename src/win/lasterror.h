// The calling thread's last error code (GetLastError), set by the file and path functions.
#pragma once

#include "win/types.h"

namespace win_detail {
inline thread_local DWORD t_lastError = 0;
}

inline DWORD GetLastError() { return win_detail::t_lastError; }
inline void SetLastError(DWORD error) { win_detail::t_lastError = error; }
