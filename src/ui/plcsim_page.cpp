#include "ui/plcsim_page.h"

CPLCSIMPage::CPLCSIMPage()
{
    // The analog rows show word addresses: one word every second byte address.
    m_step = IoTriple{1, 2, 2};
    m_labelFormat[IOGROUP_ANALOG_IN] = "PEW %d";
    m_labelFormat[IOGROUP_ANALOG_OUT] = "PAW %d";
    // Replaced by the server's windows when the page starts.
    m_start = IoTriple{0, 256, 256};
    m_count = IoTriple{8, 8, 8};
}
