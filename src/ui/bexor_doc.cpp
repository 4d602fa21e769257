/*
 * Titles a new document with the program's version once the base class has accepted it: major 5
 * and minor 0 give "V5.0".
 */
#include "ui/bexor_doc.h"

#include "app/version_info.h"

IMPLEMENT_DYNCREATE(CBexorDoc, CDocument)

BOOL CBexorDoc::OnNewDocument()
{
    if (!CDocument::OnNewDocument())
        return FALSE;
    WORD major = 0;
    WORD minor = 0;
    GetOwnVersion(&major, &minor, nullptr);
    CString title;
    title.Format("V%u.%u", static_cast<unsigned>(major), static_cast<unsigned>(minor));
    SetTitle(title);
    return TRUE;
}
