/*
 * Takes the address windows from the server, or keeps the defaults without one.
 */
#include "ui/virtualplc_page.h"

CVirtualPLCPage::CVirtualPLCPage() = default;

BOOL CVirtualPLCPage::OnInitDialog()
{
    if (m_pServer)
        m_pServer->GetRanges(m_start, m_count);
    return CDevicePage::OnInitDialog();
}
