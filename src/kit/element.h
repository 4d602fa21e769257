// Elements of the kit's trees: SOCmnElement with a name and three lists of children
// (branches, leaves, additional elements), attach/detach (also recursive), lookup of a child
// by name in constant time, and the name interface SOCmnElementIName. One element may be
// attached under several parents (one node under two roots, one tag under two branches).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/object.h"

// The name of an element.
class SOCmnElementIName {
public:
    [[nodiscard]] virtual SOCmnText currentName() const = 0;

protected:
    ~SOCmnElementIName() = default;
};

class SOCmnElement : public SOCmnObject, public SOCmnElementIName {
public:
    SOCmnElement();

    // The name used for browsing and in item IDs. Refused (FALSE) when a parent already has a
    // child of the same kind with this name.
    BOOL assignName(const char* name);
    [[nodiscard]] SOCmnText currentName() const override;

    // The parent takes its own reference on the child. FALSE for null, for an element that
    // is already a child here, or for a name that is already taken in that list.
    BOOL attachBranch(SOCmnElement* branch);
    BOOL attachLeaf(SOCmnElement* leaf);
    BOOL attachAdditional(SOCmnElement* additional);

    BOOL detachBranch(SOCmnElement* branch);
    BOOL detachLeaf(SOCmnElement* leaf);
    BOOL detachAdditional(SOCmnElement* additional);

    // Detach every child of a list. Recursive: a detached element that no other parent
    // holds is emptied as well (all its lists, down the tree).
    BOOL detachBranches(BOOL recursive = TRUE);
    BOOL detachLeaves(BOOL recursive = TRUE);
    BOOL detachAdditionals(BOOL recursive = TRUE);
    // Every child that is not a branch: the leaves and the additional elements.
    BOOL detachChildren(BOOL recursive = TRUE);

    // Children with a reference each.
    [[nodiscard]] std::vector<SOCmnPointer<SOCmnElement>> branches() const;
    [[nodiscard]] std::vector<SOCmnPointer<SOCmnElement>> leaves() const;
    [[nodiscard]] std::vector<SOCmnPointer<SOCmnElement>> additionals() const;
    [[nodiscard]] SOCmnPointer<SOCmnElement> findBranch(const SOCmnText& name) const;
    [[nodiscard]] SOCmnPointer<SOCmnElement> findLeaf(const SOCmnText& name) const;
    [[nodiscard]] BOOL hasChildren() const;
    [[nodiscard]] size_t branchCount() const;
    [[nodiscard]] size_t leafCount() const;

    // The first parent (the one item paths are formed through), with a reference; null at a
    // root or when detached.
    [[nodiscard]] SOCmnPointer<SOCmnElement> parent() const;
    [[nodiscard]] size_t parentCount() const;

    // A root ends item paths: its own name is not part of them.
    [[nodiscard]] virtual bool isRoot() const { return false; }
    SOCmnText objectTraceId() const override;

protected:
    ~SOCmnElement() override;

    // Resolves a path of names joined with "." below this element, with a reference: the
    // last name is looked up among the leaves first, then the branches. OPC_E_INVALIDITEMID
    // for an empty path or an empty name in it, OPC_E_UNKNOWNITEMID when nothing matches.
    HRESULT resolvePath(const char* path, SOCmnElement** element) const;
    // The same with the tree lock held by a TreeReadLock.
    HRESULT resolvePathNoLock(std::string_view path, SOCmnElement** element) const;

    // Holds the kit's tree lock for reading: no tree changes while it lives. For look-ups that
    // resolve many paths in one go.
    class TreeReadLock {
    public:
        TreeReadLock();

    private:
        std::shared_lock<std::shared_mutex> m_lock;
    };
    // Grows with every change of any kit tree (attach, detach, rename). Only changes under the
    // tree's write lock, so under a TreeReadLock an unchanged value means an unchanged tree.
    [[nodiscard]] static ULONGLONG treeGeneration();
    // The names from the top (a root's own name left out) down to this element, through
    // each element's first parent, joined with ".".
    [[nodiscard]] SOCmnText pathFromRoot() const;

private:
    struct ChildList {
        std::vector<SOCmnElement*> order; // attach order, one reference each
        std::unordered_map<SOCmnText, SOCmnElement*> byName;
    };
    enum ListKind { BRANCHES = 0, LEAVES = 1, ADDITIONALS = 2 };

    BOOL attach(ListKind kind, SOCmnElement* child);
    BOOL detach(ListKind kind, SOCmnElement* child);
    BOOL detachAll(ListKind kind, BOOL recursive);
    std::vector<SOCmnPointer<SOCmnElement>> list(ListKind kind) const;
    void emptyIfOrphan();
    // Any child in any list (additionals too); under the tree lock, or where no other
    // thread can reach the element.
    [[nodiscard]] bool holdsChildrenNoLock() const;

    // All tree structure (children, parents, names) is guarded by one process-wide
    // reader/writer lock of the kit (see element.cpp): the trees change rarely (start-up,
    // shut-down) and are read by every client call.
    SOCmnText m_name;
    ChildList m_lists[3];
    std::vector<SOCmnElement*> m_parents; // not owned
    std::vector<ListKind> m_parentKinds;
};

// Marks an element that carries a list of additional elements (properties). Every kit
// element keeps that list; the mark is kept for the classes that name it as a base.
class SOCmnElementListAdditional {
public:
    SOCmnElementListAdditional() = default;
};
