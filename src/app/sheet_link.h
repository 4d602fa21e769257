// The main window's property sheet and its overview page, as the rest of the program reaches
// them: the server manager fills the overview's state rows and client line, the Virtual
// Controller its data-flow choice, the frame posts WM_NOTIFY_ENABLE to the sheet.
//
// The user interface implements both interfaces (CBexorSheet, COverviewPage) and sets
// g_pSheet while the sheet exists. Everything here is for the GUI thread only: work caused on
// other threads is carried there first (app/gui_carrier.h).
#pragma once

#include "win/types.h"

// What is called on the overview page from outside the user interface.
class IOverviewPage
{
public:
    // The page's window exists.
    [[nodiscard]] virtual BOOL IsPageWindow() const = 0;
    // The driver column of one row (device id 3..6, or 8 for the OPC row).
    virtual void SetDriverText(int deviceId, const char* text) = 0;
    // The state column of one row.
    virtual void SetStateText(int deviceId, const char* text) = 0;
    // The OPC row: the total of all client counters.
    virtual void ShowClientCount(int count) = 0;
    // Shows the Virtual Controller's data-flow choice on the radio buttons.
    virtual void ApplySelection(int process, int controller) = 0;

protected:
    ~IOverviewPage() = default;
};

// What is called on the property sheet from outside the user interface.
class IBexorSheet
{
public:
    // The sheet's window, null while it has none.
    [[nodiscard]] virtual HWND GetSheetWindow() const = 0;
    // The overview page object the sheet keeps for its whole life; null when it has none.
    [[nodiscard]] virtual IOverviewPage* GetOverviewPage() = 0;

protected:
    ~IBexorSheet() = default;
};

// The one sheet of the main window: null until the main view has created it and again after
// it is destroyed. GUI thread only.
extern IBexorSheet* g_pSheet;

// The overview page when the sheet, its window, the page and the page's window all exist;
// else null. GUI thread.
[[nodiscard]] IOverviewPage* GetShownOverviewPage();
