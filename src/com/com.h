// The in-process component model: interfaces, automation, the runtime and the helpers that
// plugins use to offer their classes.
#pragma once

#include "com/combase.h"
#include "com/comtrace.h"
#include "com/dispatch.h"
#include "com/plugin.h"
#include "com/unknown.h"
