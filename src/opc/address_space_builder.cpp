/*
 * Builds an address space under the kit entry's two roots, with counted pointers holding each
 * branch and tag while it is being attached. A parent branch has to be made before whatever hangs
 * under it, since AddNode and AddTag take pointers to existing elements.
 */
#include "opc/address_space_builder.h"

CAddressSpaceBuilder::CAddressSpaceBuilder() : m_entry(SODaSEntry::singleton())
{
    // Without an entry both roots stay null, and AddNode and AddTag skip null parents.
    if (m_entry) {
        m_roots[0].reset(m_entry->addressSpaceRoot(0));
        m_roots[1].reset(m_entry->addressSpaceRoot(1));
    }
}

CAddressSpaceBuilder::~CAddressSpaceBuilder()
{
    // Branches first, then the roots, then the entry.
    m_nodes.clear();
    m_roots[1].reset();
    m_roots[0].reset();
    m_entry.reset();
}

SOCmnElement* CAddressSpaceBuilder::Root(BYTE serverInstance) const
{
    return serverInstance < 2 ? m_roots[serverInstance].get() : nullptr;
}

CDeviceNode* CAddressSpaceBuilder::AddNode(const char* name, std::initializer_list<SOCmnElement*> parents)
{
    SOCmnPointer<CDeviceNode> node(SOCmnNew<CDeviceNode>(name));
    for (SOCmnElement* parent : parents) {
        if (parent != nullptr)
            (void)parent->attachBranch(node.get());
    }
    // This reference keeps the returned pointer valid while the builder lives, even if no parent
    // took the branch.
    m_nodes.push_back(node);
    return node.get();
}

CDeviceTag* CAddressSpaceBuilder::AddTag(CDeviceServer* server, const char* name, DWORD accessRights,
                                         VARTYPE type, std::initializer_list<SOCmnElement*> branches)
{
    SOCmnPointer<CDeviceTag> tag(SOCmnNew<CDeviceTag>(server));
    (void)tag->assignName(name);
    (void)tag->defineAccess(accessRights);
    (void)tag->setCanonicalType(type);
    (void)tag->setRequestRoute(SODASITEMTAG_ROUTE_HANDLER);
    (void)tag->setServeReadsFromCache(FALSE);
    // One successful attachment is enough; a branch that refuses the tag does not change the
    // result.
    bool attached = false;
    for (SOCmnElement* branch : branches) {
        if (branch != nullptr && branch->attachLeaf(tag.get()))
            attached = true;
    }
    // The creator's reference goes with the pointer; the branches keep the tag.
    return attached ? tag.get() : nullptr;
}
