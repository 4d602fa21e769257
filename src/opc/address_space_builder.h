// CAddressSpaceBuilder: how every back-end's BuildAddressSpace makes its branches and tags.
//
// The builder takes the kit's entry and the address-space roots of server instances 0 and 1,
// makes branches (CDeviceNode) and tags (CDeviceTag) and attaches them, so that the address
// space owns every one of them, and releases its own references when it goes:
//
//   CAddressSpaceBuilder builder;
//   CDeviceNode* plcsim = builder.AddNode("PLCSIM", {builder.Root(0), builder.Root(1)});
//   for (int i = 0; i < 256; ++i)
//       builder.AddTag(this, FormatTagName("EB%i", i).c_str(), TAG_READ_WRITE, VT_UI1, {plcsim});
#pragma once

#include "device/device_server.h"
#include "kit/entry.h"
#include "opc/device_node.h"
#include "opc/device_tag.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

// Access rights of a tag.
inline constexpr DWORD TAG_READ_ONLY = OPC_READABLE;                  // 1
inline constexpr DWORD TAG_READ_WRITE = OPC_READABLE | OPC_WRITEABLE; // 3

class CAddressSpaceBuilder
{
public:
    // Takes the entry and both roots, each with a reference.
    CAddressSpaceBuilder();
    // Releases the branches it made, the roots and the entry.
    ~CAddressSpaceBuilder();
    CAddressSpaceBuilder(const CAddressSpaceBuilder&) = delete;
    CAddressSpaceBuilder& operator=(const CAddressSpaceBuilder&) = delete;

    // The address-space root of server instance 0 or 1.
    [[nodiscard]] SOCmnElement* Root(BYTE serverInstance) const;

    // Makes a branch with the name and attaches it under every parent (a root or a branch
    // made before). The builder keeps a reference until it goes.
    CDeviceNode* AddNode(const char* name, std::initializer_list<SOCmnElement*> parents);

    // Makes one tag of the back-end with its name, access rights (TAG_READ_ONLY or
    // TAG_READ_WRITE) and canonical type (VT_UI1, VT_BOOL, VT_I2), served by the back-end
    // and never from the cache, attaches it to every branch, and gives up the creator's
    // reference. Returns the tag, owned by its branches; null when no branch took it.
    CDeviceTag* AddTag(CDeviceServer* server, const char* name, DWORD accessRights, VARTYPE type,
                       std::initializer_list<SOCmnElement*> branches);

private:
    SOCmnPointer<SODaSEntry> m_entry;
    SOCmnPointer<SODaSNameSpaceRoot> m_roots[2];
    std::vector<SOCmnPointer<CDeviceNode>> m_nodes;
};

// A tag name from its printf form and numbers ("EB%i", "AB%iBit%02i").
template <class... Args>
[[nodiscard]] std::string FormatTagName(const char* format, Args... args)
{
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    (void)std::snprintf(text.data(), text.size(), format, args...);
    text.resize(static_cast<size_t>(n));
    return text;
}
