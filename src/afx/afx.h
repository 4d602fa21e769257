// The window framework in one include.
#pragma once

#include "afx/afxstr.h"
#include "afx/ctrls.h"
#include "afx/dc.h"
#include "afx/dialog.h"
#include "afx/frame.h"
#include "afx/geometry.h"
#include "afx/msgmap.h"
#include "afx/propsheet.h"
#include "afx/winapp.h"
#include "afx/wnd.h"
