// The whole OPC DA server kit: objects, address space, server objects, entry, client
// interface. The trace is kit/trace.h.
#pragma once

#include "kit/client.h"
#include "kit/element.h"
#include "kit/entry.h"
#include "kit/object.h"
#include "kit/opcerror.h"
#include "kit/server.h"
#include "kit/tag.h"
