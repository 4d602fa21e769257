/*
 * Locates arguments in a DISPPARAMS array and converts them to a wanted type. DispGetParam relies
 * on DispArg for its bounds checks. The pointers handed out lead into the caller's array, so they
 * last only as long as it does.
 */
#include "com/dispatch.h"

// With cArgs 3 and cNamedArgs 1, position 0 gives rgvarg[2], position 1 gives rgvarg[1] and
// position 2 gives null.
VARIANTARG* DispArg(const DISPPARAMS& p, UINT i)
{
    const UINT positional = DispArgCount(p);
    // When cNamedArgs exceeds cArgs the unsigned count wraps to a huge value, so i >= positional
    // alone would not stop a bad index.
    if (!p.rgvarg || p.cNamedArgs > p.cArgs || i >= positional)
        return nullptr;
    // Named arguments come first in rgvarg; the positional ones follow, last first.
    return &p.rgvarg[p.cArgs - 1 - i];
}

VARIANTARG* DispPutValue(const DISPPARAMS& p)
{
    if (!p.rgvarg || !p.rgdispidNamedArgs)
        return nullptr;
    for (UINT n = 0; n < p.cNamedArgs && n < p.cArgs; ++n) {
        if (p.rgdispidNamedArgs[n] == DISPID_PROPERTYPUT)
            return &p.rgvarg[n];
    }
    return nullptr;
}

HRESULT DispGetParam(const DISPPARAMS* pdispparams, UINT position, VARTYPE vtTarg, Variant* pvarResult,
                     UINT* puArgErr)
{
    if (!pdispparams || !pvarResult)
        return E_INVALIDARG;
    VARIANTARG* arg = DispArg(*pdispparams, position);
    if (!arg)
        return DISP_E_PARAMNOTFOUND;
    // Converting into a temporary leaves *pvarResult untouched on failure.
    Variant converted;
    const HRESULT hr = arg->Get().ChangeTypeTo(converted, vtTarg);
    if (FAILED(hr)) {
        if (puArgErr)
            *puArgErr = pdispparams->cArgs - 1 - position;
        return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
    }
    *pvarResult = std::move(converted);
    return S_OK;
}
