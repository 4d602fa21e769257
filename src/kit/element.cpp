/*
 * Keeps named elements in trees where one element can hang under several parents, and turns dotted
 * paths into elements and back. Each link is stored on both sides: the parent's list holds a
 * counted reference, with an index entry if the child has a name, and the child holds a plain
 * pointer back plus the kind of list. One process-wide lock guards both sides, so attaching,
 * detaching and renaming change them together, while look-ups share the lock for reading.
 * References given up by a parent are released only after the lock is dropped.
 */
#include "kit/element.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <string_view>

#include "kit/opcerror.h"

namespace {
// Guards the structure of every kit tree: children lists, parent lists and names.
// Children are never released while it is held (a release may run destructors that
// take it again).
std::shared_mutex& treeLock()
{
    // Built on first use, so code that runs during static initialisation of another source file
    // can already lock it.
    static std::shared_mutex lock;
    return lock;
}

// Changed only under treeLock's write lock (see SOCmnElement::treeGeneration).
std::atomic<ULONGLONG> g_treeGeneration{1};

void treeChangedNoLock()
{
    // Relaxed order is enough because the write lock held here already orders the tree data for
    // whoever takes the lock next.
    g_treeGeneration.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// The lock is not recursive: while this object lives, its thread must not call the methods that
// lock for themselves, such as currentName, findLeaf or attach, but use resolvePathNoLock.
SOCmnElement::TreeReadLock::TreeReadLock() : m_lock(treeLock()) {}

ULONGLONG SOCmnElement::treeGeneration()
{
    // Read without the tree lock, this is only a snapshot that may be outdated at once.
    return g_treeGeneration.load(std::memory_order_relaxed);
}

SOCmnElement::SOCmnElement() = default;

SOCmnElement::~SOCmnElement()
{
    // Each parent holds a reference to its child, so a dying element has no parent left; one
    // without children (a client's server object, a group) was in no tree, and its end
    // changes none: no tree lock, and the item IDs resolved so far stay valid. Nobody can
    // attach to it any more (that needs a reference).
    if (!holdsChildrenNoLock())
        return;
    std::vector<SOCmnElement*> children;
    {
        std::unique_lock lock(treeLock());
        treeChangedNoLock();
        for (auto& l : m_lists) {
            for (SOCmnElement* c : l.order) {
                // The list kind is not compared, since every link to this element goes: a child
                // held in two lists has two entries here, and the pass over each list takes one
                // out.
                for (size_t i = 0; i < c->m_parents.size(); ++i) {
                    if (c->m_parents[i] == this) {
                        c->m_parents.erase(c->m_parents.begin() + static_cast<std::ptrdiff_t>(i));
                        c->m_parentKinds.erase(c->m_parentKinds.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                    }
                }
                // A child held in two lists is collected twice, matching the one reference each
                // list took.
                children.push_back(c);
            }
            l.order.clear();
            l.byName.clear();
        }
    }
    for (SOCmnElement* c : children)
        c->release();
}

BOOL SOCmnElement::assignName(const char* name)
{
    SOCmnText newName = name ? name : "";
    std::unique_lock lock(treeLock());
    // All parents are checked before anything is changed, so a refusal by the second parent leaves
    // the index of the first as it was. Finding this element itself under the name is no conflict,
    // so assigning the present name again succeeds.
    for (size_t i = 0; i < m_parents.size(); ++i) {
        auto& byName = m_parents[i]->m_lists[m_parentKinds[i]].byName;
        auto it = byName.find(newName);
        if (!newName.empty() && it != byName.end() && it->second != this)
            return FALSE;
    }
    for (size_t i = 0; i < m_parents.size(); ++i) {
        auto& byName = m_parents[i]->m_lists[m_parentKinds[i]].byName;
        auto it = byName.find(m_name);
        if (it != byName.end() && it->second == this)
            byName.erase(it);
        // An empty name is never indexed, so a parent can hold any number of unnamed children.
        if (!newName.empty())
            byName[newName] = this;
    }
    // Set only after the loop, which needs the old name to find the index entries to drop.
    m_name = std::move(newName);
    // The name of an element in no tree (a group) takes no part in finding an item.
    if (!m_parents.empty() || holdsChildrenNoLock())
        treeChangedNoLock();
    return TRUE;
}

bool SOCmnElement::holdsChildrenNoLock() const
{
    return std::any_of(std::begin(m_lists), std::end(m_lists), [](const ChildList& l) { return !l.order.empty(); });
}

SOCmnText SOCmnElement::currentName() const
{
    std::shared_lock lock(treeLock());
    return m_name;
}

BOOL SOCmnElement::attach(ListKind kind, SOCmnElement* child)
{
    if (!child || child == this)
        return FALSE;
    std::unique_lock lock(treeLock());
    ChildList& l = m_lists[kind];
    // Searches the list and not the index, because an unnamed child appears only in the list. Only
    // this kind is searched: the same element may also be attached here under another kind.
    if (std::find(l.order.begin(), l.order.end(), child) != l.order.end())
        return FALSE;
    if (!child->m_name.empty() && l.byName.count(child->m_name))
        return FALSE;
    child->addRef();
    l.order.push_back(child);
    if (!child->m_name.empty())
        l.byName[child->m_name] = child;
    // The two vectors run in parallel, entry i of one belonging to entry i of the other, so they
    // must grow and shrink together. Appending keeps the earliest remaining parent in front, where
    // parent() and pathFromRoot look.
    child->m_parents.push_back(this);
    child->m_parentKinds.push_back(kind);
    treeChangedNoLock();
    return TRUE;
}

BOOL SOCmnElement::attachBranch(SOCmnElement* branch) { return attach(BRANCHES, branch); }
BOOL SOCmnElement::attachLeaf(SOCmnElement* leaf) { return attach(LEAVES, leaf); }
BOOL SOCmnElement::attachAdditional(SOCmnElement* additional) { return attach(ADDITIONALS, additional); }

BOOL SOCmnElement::detach(ListKind kind, SOCmnElement* child)
{
    if (!child)
        return FALSE;
    {
        std::unique_lock lock(treeLock());
        ChildList& l = m_lists[kind];
        auto it = std::find(l.order.begin(), l.order.end(), child);
        if (it == l.order.end())
            return FALSE;
        l.order.erase(it);
        treeChangedNoLock();
        auto n = l.byName.find(child->m_name);
        if (n != l.byName.end() && n->second == child)
            l.byName.erase(n);
        // When the front entry goes, the next parent takes its place: with parents A and B,
        // detaching from A makes the child's path run through B.
        for (size_t i = 0; i < child->m_parents.size(); ++i) {
            if (child->m_parents[i] == this && child->m_parentKinds[i] == kind) {
                child->m_parents.erase(child->m_parents.begin() + static_cast<std::ptrdiff_t>(i));
                child->m_parentKinds.erase(child->m_parentKinds.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    // This may be the last reference, and the child's destructor takes the tree lock if it still
    // has children, so the lock must be free by now.
    child->release();
    return TRUE;
}

BOOL SOCmnElement::detachBranch(SOCmnElement* branch) { return detach(BRANCHES, branch); }
BOOL SOCmnElement::detachLeaf(SOCmnElement* leaf) { return detach(LEAVES, leaf); }
BOOL SOCmnElement::detachAdditional(SOCmnElement* additional) { return detach(ADDITIONALS, additional); }

BOOL SOCmnElement::detachAll(ListKind kind, BOOL recursive)
{
    std::vector<SOCmnElement*> children;
    // Plain pointers, kept alive by the references that still wait in children.
    std::vector<SOCmnElement*> orphans;
    {
        std::unique_lock lock(treeLock());
        ChildList& l = m_lists[kind];
        children.swap(l.order);
        l.byName.clear();
        if (!children.empty())
            treeChangedNoLock();
        for (SOCmnElement* c : children) {
            for (size_t i = 0; i < c->m_parents.size(); ++i) {
                if (c->m_parents[i] == this && c->m_parentKinds[i] == kind) {
                    c->m_parents.erase(c->m_parents.begin() + static_cast<std::ptrdiff_t>(i));
                    c->m_parentKinds.erase(c->m_parentKinds.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
            // An element still shown under another parent keeps its children there.
            if (recursive && c->m_parents.empty())
                orphans.push_back(c);
        }
    }
    // Must run before the releases below, which may destroy these elements. A tag under two
    // orphaned branches survives the emptying of the first, as the second is still its parent, and
    // is emptied itself when the second lets go.
    for (SOCmnElement* c : orphans)
        c->emptyIfOrphan();
    for (SOCmnElement* c : children)
        c->release();
    return TRUE;
}

// Tests nothing itself: detachAll calls it only for elements it has just seen without a parent.
// The two methods call each other down the tree, taking the lock anew for each list.
void SOCmnElement::emptyIfOrphan()
{
    detachAll(ADDITIONALS, TRUE);
    detachAll(LEAVES, TRUE);
    detachAll(BRANCHES, TRUE);
}

BOOL SOCmnElement::detachBranches(BOOL recursive) { return detachAll(BRANCHES, recursive); }
BOOL SOCmnElement::detachLeaves(BOOL recursive) { return detachAll(LEAVES, recursive); }
BOOL SOCmnElement::detachAdditionals(BOOL recursive) { return detachAll(ADDITIONALS, recursive); }

BOOL SOCmnElement::detachChildren(BOOL recursive)
{
    // Each call locks separately, so another thread may see the leaves gone while the additional
    // elements are still there.
    detachAll(LEAVES, recursive);
    detachAll(ADDITIONALS, recursive);
    return TRUE;
}

std::vector<SOCmnPointer<SOCmnElement>> SOCmnElement::list(ListKind kind) const
{
    std::vector<SOCmnPointer<SOCmnElement>> out;
    std::shared_lock lock(treeLock());
    out.reserve(m_lists[kind].order.size());
    // The references are taken under the lock, so the returned children stay alive even if they
    // are detached right afterwards.
    for (SOCmnElement* c : m_lists[kind].order)
        out.push_back(SOCmnPointer<SOCmnElement>::share(c));
    return out;
}

std::vector<SOCmnPointer<SOCmnElement>> SOCmnElement::branches() const { return list(BRANCHES); }
std::vector<SOCmnPointer<SOCmnElement>> SOCmnElement::leaves() const { return list(LEAVES); }
std::vector<SOCmnPointer<SOCmnElement>> SOCmnElement::additionals() const { return list(ADDITIONALS); }

SOCmnPointer<SOCmnElement> SOCmnElement::findBranch(const SOCmnText& name) const
{
    std::shared_lock lock(treeLock());
    auto it = m_lists[BRANCHES].byName.find(name);
    return it == m_lists[BRANCHES].byName.end() ? SOCmnPointer<SOCmnElement>()
                                                : SOCmnPointer<SOCmnElement>::share(it->second);
}

SOCmnPointer<SOCmnElement> SOCmnElement::findLeaf(const SOCmnText& name) const
{
    std::shared_lock lock(treeLock());
    auto it = m_lists[LEAVES].byName.find(name);
    return it == m_lists[LEAVES].byName.end() ? SOCmnPointer<SOCmnElement>()
                                              : SOCmnPointer<SOCmnElement>::share(it->second);
}

BOOL SOCmnElement::hasChildren() const
{
    std::shared_lock lock(treeLock());
    // Additional elements do not count here, unlike in holdsChildrenNoLock.
    return !m_lists[BRANCHES].order.empty() || !m_lists[LEAVES].order.empty();
}

size_t SOCmnElement::branchCount() const
{
    std::shared_lock lock(treeLock());
    return m_lists[BRANCHES].order.size();
}

size_t SOCmnElement::leafCount() const
{
    std::shared_lock lock(treeLock());
    return m_lists[LEAVES].order.size();
}

SOCmnPointer<SOCmnElement> SOCmnElement::parent() const
{
    std::shared_lock lock(treeLock());
    return m_parents.empty() ? SOCmnPointer<SOCmnElement>() : SOCmnPointer<SOCmnElement>::share(m_parents.front());
}

size_t SOCmnElement::parentCount() const
{
    std::shared_lock lock(treeLock());
    return m_parents.size();
}

SOCmnText SOCmnElement::objectTraceId() const
{
    // Takes the tree lock, so a trace made while the thread holds that lock must not come through
    // here.
    SOCmnText name = currentName();
    return name.empty() ? SOCmnObject::objectTraceId() : "[" + name + "]";
}

HRESULT SOCmnElement::resolvePath(const char* path, SOCmnElement** element) const
{
    *element = nullptr;
    if (!path || !*path)
        return OPC_E_INVALIDITEMID;
    TreeReadLock lock;
    return resolvePathNoLock(path, element);
}

// For "Plant.Line1.Temp", Plant and Line1 are looked up among the branches, and Temp among the
// leaves of Line1, then its branches.
HRESULT SOCmnElement::resolvePathNoLock(std::string_view path, SOCmnElement** element) const
{
    *element = nullptr;
    if (path.empty())
        return OPC_E_INVALIDITEMID;
    std::string_view rest(path);
    const SOCmnElement* cur = this;
    for (;;) {
        size_t dot = rest.find('.');
        std::string_view name = rest.substr(0, dot);
        // Catches a leading dot, as in ".A", and the gap in "A..B" once A has been found.
        if (name.empty())
            return OPC_E_INVALIDITEMID;
        SOCmnText key(name);
        if (dot == std::string_view::npos) {
            auto& leaves = cur->m_lists[LEAVES].byName;
            auto it = leaves.find(key);
            if (it == leaves.end()) {
                auto& branches = cur->m_lists[BRANCHES].byName;
                it = branches.find(key);
                if (it == branches.end())
                    return OPC_E_UNKNOWNITEMID;
            }
            // The caller owns this reference; it must be taken while the tree lock still keeps the
            // element attached.
            it->second->addRef();
            *element = it->second;
            return S_OK;
        }
        // Checked before the look-up, so that "A." is malformed whether or not a branch A exists.
        if (dot + 1 == rest.size())
            return OPC_E_INVALIDITEMID;
        auto& branches = cur->m_lists[BRANCHES].byName;
        auto it = branches.find(key);
        if (it == branches.end()) {
            // A malformed rest still makes the whole ID malformed.
            for (size_t i = dot + 1; i < rest.size(); ++i)
                if (rest[i] == '.' && (i + 1 == rest.size() || rest[i + 1] == '.'))
                    return OPC_E_INVALIDITEMID;
            return OPC_E_UNKNOWNITEMID;
        }
        // No reference is needed on the way down: the parent holds one, and detaching waits for
        // the write lock.
        cur = it->second;
        rest = rest.substr(dot + 1);
    }
}

SOCmnText SOCmnElement::pathFromRoot() const
{
    std::shared_lock lock(treeLock());
    // Points at the names in place, which is valid only while the lock keeps them from being
    // renamed.
    std::vector<const SOCmnText*> names;
    const SOCmnElement* cur = this;
    // The climb ends at a root, whose name is left out, or after an element without parents, whose
    // name is kept. Called on a root, the result is empty.
    while (cur && !cur->isRoot()) {
        names.push_back(&cur->m_name);
        cur = cur->m_parents.empty() ? nullptr : cur->m_parents.front();
    }
    SOCmnText path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty())
            path += '.';
        path += **it;
    }
    return path;
}
