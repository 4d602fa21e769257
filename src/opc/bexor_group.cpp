/*
 * Translates two older item ID prefixes before the kit's item check runs on the result.
 */
#include "opc/bexor_group.h"

namespace {

constexpr char VPLC_LEGACY[] = "VirtualPlc.";
constexpr char VPLC_CURRENT[] = "VirtualPLC.";
constexpr char PLCSIM_ANALOG_LEGACY[] = "PLCSIM.Analog.P";
// Index of the "P" in PLCSIM_ANALOG_LEGACY.
constexpr size_t PLCSIM_ANALOG_P = sizeof PLCSIM_ANALOG_LEGACY - 2;

} // namespace

std::string RewriteLegacyItemId(const char* itemId)
{
    std::string text = itemId != nullptr ? itemId : "";
    // The array sizes count the terminating zero, so 12 - 1 = 11 characters are replaced here and
    // index 16 - 2 = 14 is erased below: "PLCSIM.Analog.P1" becomes "PLCSIM.Analog.1".
    if (text.starts_with(VPLC_LEGACY))
        text.replace(0, sizeof VPLC_LEGACY - 1, VPLC_CURRENT);
    else if (text.starts_with(PLCSIM_ANALOG_LEGACY))
        text.erase(PLCSIM_ANALOG_P, 1);
    return text;
}

CBexorGroup::CBexorGroup() = default;

CBexorGroup::~CBexorGroup() = default;

HRESULT CBexorGroup::checkItemSpec(const char* itemId, const char* accessPath, VARTYPE requestedType,
                                   VARTYPE* nativeType, DWORD* accessRights, SODaSItemTag** tag)
{
    // The local string has to outlive the call, which gets only a pointer into it.
    const std::string rewritten = RewriteLegacyItemId(itemId);
    return SODaSGroupDefault::checkItemSpec(rewritten.c_str(), accessPath, requestedType, nativeType,
                                            accessRights, tag);
}
