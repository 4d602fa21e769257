/*
 * Keeps the sheet pointer and tests sheet, window and page in turn, each before it is called
 * through.
 */
#include "app/sheet_link.h"

#include "win/msgqueue.h"

IBexorSheet* g_pSheet = nullptr;

IOverviewPage* GetShownOverviewPage()
{
    IBexorSheet* sheet = g_pSheet;
    if (sheet == nullptr || !IsWindow(sheet->GetSheetWindow()))
        return nullptr;
    IOverviewPage* page = sheet->GetOverviewPage();
    if (page == nullptr || !page->IsPageWindow())
        return nullptr;
    return page;
}
