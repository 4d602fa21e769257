// Address space: two roots, shared nodes and tags, detach, item ID lookup, browsing and
// properties.
#include "kit_support.h"

using namespace kittest;

namespace {

// Builds a small tree under two roots and checks lookup, reference counts, browsing and properties
// against it. The node Dev hangs under both roots, while each root has its own node for the tag X,
// so a change can be seen through one root or through both. Lookups hand out a counted reference
// that the caller gives back, by release or through a SOCmnPointer; the exact counts in the tests
// depend on that. Most checks follow one pattern: change the tree, then look the same item IDs up
// again.
class AddressSpace : public KitFixture {
protected:
    // Root 0: Dev (shared with root 1) > Bits > B0; Dev > EB3; root 0 only: Own > X.
    // Root 1: Dev (the same node), Own1 > X (the same tag X as root 0's Own > X).
    void SetUp() override
    {
        // This override hides the base version, which therefore has to be called explicitly.
        KitFixture::SetUp();
        // The pointer takes over the creator's reference without adding one. The branch nodes have
        // just these local pointers, so after SetUp the parents' references alone keep them alive.
        SOCmnPointer<SODaSNodeDefault> dev(new SODaSNodeDefault());
        dev->assignName("Dev");
        SOCmnPointer<SODaSNodeDefault> bits(new SODaSNodeDefault());
        bits->assignName("Bits");
        ASSERT_TRUE(root0->attachBranch(dev.get()));
        ASSERT_TRUE(root1->attachBranch(dev.get()));
        // Dev is already under both roots, so this single attach makes Bits reachable from each of
        // them.
        ASSERT_TRUE(dev->attachBranch(bits.get()));
        eb3.reset(new RecordingTag("EB3"));
        b0.reset(new RecordingTag("B0", OPC_READABLE, VT_BOOL));
        ASSERT_TRUE(dev->attachLeaf(eb3.get()));
        ASSERT_TRUE(bits->attachLeaf(b0.get()));
        SOCmnPointer<SODaSNodeDefault> own(new SODaSNodeDefault());
        own->assignName("Own");
        SOCmnPointer<SODaSNodeDefault> own1(new SODaSNodeDefault());
        // A second, separate node with the same name as root 0's, so that X has the ID "Own.X"
        // under both roots although the nodes differ.
        own1->assignName("Own");
        root0->attachBranch(own.get());
        root1->attachBranch(own1.get());
        x.reset(new RecordingTag("X"));
        own->attachLeaf(x.get());
        own1->attachLeaf(x.get());
    }
    // These are the creators' references. They keep the tags alive after a detach and count as one
    // in each refCount check.
    SOCmnPointer<RecordingTag> eb3, b0, x;
};

// A null foundName marks a row that has to be refused; the lookup must then leave the result
// pointer null.
struct LookupRow {
    const char* name;
    // Selects the root to search. Instance 2 has nothing attached, so an ID that is valid
    // elsewhere is unknown there.
    BYTE instance;
    const char* itemId;
    HRESULT expected;
    const char* foundName;
};

class ItemIdLookup : public AddressSpace, public ::testing::WithParamInterface<LookupRow> {};

TEST_P(ItemIdLookup, ResolvesOrRefuses)
{
    const LookupRow& row = GetParam();
    SOCmnPointer<SODaSNameSpaceRoot> root(entry->addressSpaceRoot(row.instance));
    SODaSItemTag* found = nullptr;
    EXPECT_EQ(row.expected, root->findTag(row.itemId, &found));
    // Takes over the reference from findTag, so it is given back even if an assertion below ends
    // the test.
    SOCmnPointer<SODaSItemTag> tag(found);
    if (row.foundName) {
        ASSERT_TRUE(tag);
        EXPECT_EQ(row.foundName, tag->currentName());
    } else {
        EXPECT_FALSE(tag);
    }
}

// Two kinds of refusal are kept apart. An ID that is empty or has an empty name between, before or
// after its dots is invalid by its form: "Dev..EB3" gives OPC_E_INVALIDITEMID. A well-formed ID
// that leads to no tag gives OPC_E_UNKNOWNITEMID, which includes "Dev.Bits", because a branch is
// no item, and "dev.EB3", because case counts.
INSTANTIATE_TEST_SUITE_P(
    Rows, ItemIdLookup,
    ::testing::Values(LookupRow{"leaf_of_shared_node", 0, "Dev.EB3", S_OK, "EB3"},
                      LookupRow{"same_leaf_through_other_root", 1, "Dev.EB3", S_OK, "EB3"},
                      LookupRow{"nested_branch", 0, "Dev.Bits.B0", S_OK, "B0"},
                      LookupRow{"tag_under_two_branches", 1, "Own.X", S_OK, "X"},
                      LookupRow{"unknown_leaf", 0, "Dev.EB4", OPC_E_UNKNOWNITEMID, nullptr},
                      LookupRow{"unknown_branch", 0, "Nope.EB3", OPC_E_UNKNOWNITEMID, nullptr},
                      LookupRow{"case_matters", 0, "dev.EB3", OPC_E_UNKNOWNITEMID, nullptr},
                      LookupRow{"branch_is_no_item", 0, "Dev.Bits", OPC_E_UNKNOWNITEMID, nullptr},
                      LookupRow{"empty", 0, "", OPC_E_INVALIDITEMID, nullptr},
                      LookupRow{"trailing_dot", 0, "Dev.EB3.", OPC_E_INVALIDITEMID, nullptr},
                      LookupRow{"double_dot", 0, "Dev..EB3", OPC_E_INVALIDITEMID, nullptr},
                      LookupRow{"leading_dot", 0, ".Dev.EB3", OPC_E_INVALIDITEMID, nullptr},
                      LookupRow{"other_instance_empty", 2, "Dev.EB3", OPC_E_UNKNOWNITEMID, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddressSpace, ItemPathJoinsNamesFromTheRoot)
{
    EXPECT_EQ("Dev.EB3", eb3->itemPath());
    EXPECT_EQ("Dev.Bits.B0", b0->itemPath());
    EXPECT_EQ("Own.X", x->itemPath());
}

TEST_F(AddressSpace, ReferencesFollowAttachAndDetach)
{
    // Creator + one parent.
    EXPECT_EQ(2, eb3->refCount());
    // The two roots do not count here, only the direct parents: the two Own nodes plus the
    // fixture's pointer make 3.
    EXPECT_EQ(3, x->refCount()); // creator + two branches
    SOCmnPointer<SOCmnElement> dev = root0->findBranch("Dev");
    ASSERT_TRUE(dev);
    // The parent count is used instead of refCount because the local pointer holds a reference of
    // its own.
    EXPECT_EQ(2u, dev->parentCount());
    EXPECT_FALSE(root0->attachBranch(dev.get())) << "attached twice";
    SOCmnPointer<SODaSNodeDefault> clash(new SODaSNodeDefault());
    clash->assignName("Dev");
    // A different node is refused as well: branch names have to be unique below one parent.
    EXPECT_FALSE(root0->attachBranch(clash.get())) << "name taken";
}

TEST_F(AddressSpace, RecursiveDetachOfOneRootLeavesTheSharedNodeToTheOther)
{
    // As at shut-down: root 0 is emptied, root 1 is not.
    root0->detachAdditionals(TRUE);
    root0->detachLeaves(TRUE);
    // The recursion may empty a node only when its last parent lets go. Dev still hangs under root
    // 1 and must keep its children, while root 0's own node goes and drops its reference to X.
    root0->detachBranches(TRUE);
    EXPECT_EQ(0u, root0->branchCount());
    SODaSItemTag* found = nullptr;
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, root0->findTag("Dev.EB3", &found));
    // The node still under root 1 keeps its children there.
    ASSERT_EQ(S_OK, root1->findTag("Dev.Bits.B0", &found));
    // Each successful lookup adds a reference; left unreleased, it would upset the exact counts
    // below.
    found->release();
    ASSERT_EQ(S_OK, root1->findTag("Own.X", &found));
    found->release();
    // The fixture's pointer and root 1's node remain, down from 3 at the start.
    EXPECT_EQ(2, x->refCount());

    // Emptying root 1 too frees everything but the creators' references here.
    root1->detachBranches(TRUE);
    EXPECT_EQ(1, eb3->refCount());
    EXPECT_EQ(1, b0->refCount());
    EXPECT_EQ(1, x->refCount());
}

TEST_F(AddressSpace, DetachedTagIsGoneFromLookupButOtherParentKeepsIt)
{
    SOCmnPointer<SOCmnElement> own = root0->findBranch("Own");
    // Detaches X from root 0's node alone; root 1's node of the same name is a different object
    // and is not affected.
    ASSERT_TRUE(own->detachLeaf(x.get()));
    SODaSItemTag* found = nullptr;
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, root0->findTag("Own.X", &found));
    ASSERT_EQ(S_OK, root1->findTag("Own.X", &found));
    found->release();
    EXPECT_EQ("Own.X", x->itemPath()) << "path now through the remaining parent";
}

TEST_F(AddressSpace, RenameUpdatesLookup)
{
    ASSERT_TRUE(eb3->assignName("EB30"));
    SODaSItemTag* found = nullptr;
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, root0->findTag("Dev.EB3", &found));
    ASSERT_EQ(S_OK, root0->findTag("Dev.EB30", &found));
    found->release();
}

// Item IDs are looked up once and then remembered; every change of the tree must be seen by
// the next look-up, single or batched. Each row looks its IDs up before the change (so they
// are remembered), changes the tree and looks them up again.
// What a row's change works on.
struct Tree {
    // The pointers are borrowed for the length of the change; attaching fresh makes the tree take
    // its own reference.
    SODaSNameSpaceRoot* root0;
    RecordingTag* eb3;
    RecordingTag* fresh; // a tag "fresh", in no tree yet
};

// A row lists the IDs with the results expected after the change. A null expectNewTag means that
// the results are checked but not which tag was found.
struct TreeChangeRow {
    const char* name;
    std::function<void(const Tree&)> change;
    std::vector<std::pair<const char*, HRESULT>> after; // ID on root 0 and its result
    const char* expectNewTag;                           // an ID that must now be the fixture's fresh tag
};

class ItemIdAfterTreeChange : public AddressSpace, public ::testing::WithParamInterface<TreeChangeRow> {};

TEST_P(ItemIdAfterTreeChange, LookupSeesTheChange)
{
    const TreeChangeRow& row = GetParam();
    std::vector<std::string> ids;
    for (auto& [id, hr] : row.after)
        ids.push_back(id);
    std::vector<SOCmnPointer<SODaSItemTag>> tags;
    std::vector<HRESULT> results;
    // The results are not checked, as some IDs do not exist yet. "Dev.EB30" fails here and has to
    // succeed after the rename, so a remembered failure must not outlive the change either.
    root0->findTags(ids, tags, results); // remembered now
    // Drops the references from the first lookup. Otherwise they would keep a detached tag alive,
    // and the reset of eb3 below could not free it.
    tags.clear();
    SOCmnPointer<RecordingTag> fresh(new RecordingTag("fresh"));
    row.change(Tree{root0.get(), eb3.get(), fresh.get()});
    eb3.reset(); // a detached tag may be gone now: a remembered pointer to it must not be used
    // The batch comes first after the change, so it has to notice the change without the help of a
    // single lookup.
    root0->findTags(ids, tags, results);
    for (size_t i = 0; i < ids.size(); ++i) {
        SODaSItemTag* one = nullptr;
        EXPECT_EQ(row.after[i].second, root0->findTag(ids[i].c_str(), &one)) << ids[i];
        // Owns the reference from findTag for the rest of this pass, while the raw pointer is
        // still compared below.
        SOCmnPointer<SODaSItemTag> held(one);
        EXPECT_EQ(row.after[i].second, results[i]) << ids[i] << " (batch)";
        // Success and a non-null tag must go together; a failed ID has to leave its slot in the
        // batch empty.
        EXPECT_EQ(SUCCEEDED(results[i]), static_cast<bool>(tags[i])) << ids[i];
        if (row.expectNewTag && ids[i] == row.expectNewTag) {
            // Compares addresses, since a name could not tell the replaced EB3 from the new tag
            // called EB3.
            EXPECT_EQ(static_cast<SODaSItemTag*>(fresh.get()), tags[i].get()) << ids[i];
            EXPECT_EQ(static_cast<SODaSItemTag*>(fresh.get()), one) << ids[i];
        }
    }
}

// Finds a branch for the change rows. It uses EXPECT because ASSERT needs a function returning
// void, so a missing branch is reported and an empty pointer returned. The returned pointer holds
// a reference, which keeps the branch alive for the whole expression that uses it.
SOCmnPointer<SOCmnElement> branchOf(SOCmnElement* parent, const char* name)
{
    SOCmnPointer<SOCmnElement> branch = parent->findBranch(name);
    EXPECT_TRUE(branch) << name;
    return branch;
}

// The rows cover a change at the leaf itself, at a branch above it and at the root. In
// "branch_renamed" the tag EB3 is not touched, yet "Dev.EB3" has to fail because a name further up
// its path changed, while "Own.X" in the other branch still resolves.
INSTANTIATE_TEST_SUITE_P(
    Rows, ItemIdAfterTreeChange,
    ::testing::Values(
        TreeChangeRow{"leaf_detached",
                      [](const Tree& f) { ASSERT_TRUE(branchOf(f.root0, "Dev")->detachLeaf(f.eb3)); },
                      {{"Dev.EB3", OPC_E_UNKNOWNITEMID}, {"Dev.Bits.B0", S_OK}},
                      nullptr},
        TreeChangeRow{"leaf_renamed",
                      [](const Tree& f) { ASSERT_TRUE(f.eb3->assignName("EB30")); },
                      {{"Dev.EB3", OPC_E_UNKNOWNITEMID}, {"Dev.EB30", S_OK}},
                      nullptr},
        TreeChangeRow{"leaf_replaced_by_one_of_the_same_name",
                      [](const Tree& f) {
                          auto dev = branchOf(f.root0, "Dev");
                          // The old leaf goes first, so Dev does not hold two leaves called EB3 at
                          // any time.
                          ASSERT_TRUE(dev->detachLeaf(f.eb3));
                          ASSERT_TRUE(f.fresh->assignName("EB3"));
                          ASSERT_TRUE(dev->attachLeaf(f.fresh));
                      },
                      {{"Dev.EB3", S_OK}},
                      "Dev.EB3"},
        TreeChangeRow{"branch_renamed",
                      [](const Tree& f) { ASSERT_TRUE(branchOf(f.root0, "Dev")->assignName("Dev2")); },
                      {{"Dev.EB3", OPC_E_UNKNOWNITEMID}, {"Dev2.Bits.B0", S_OK}, {"Own.X", S_OK}},
                      nullptr},
        TreeChangeRow{"branch_detached_recursively",
                      [](const Tree& f) { f.root0->detachBranches(TRUE); },
                      {{"Dev.EB3", OPC_E_UNKNOWNITEMID}, {"Own.X", OPC_E_UNKNOWNITEMID}},
                      nullptr},
        TreeChangeRow{"leaf_added_where_a_branch_of_that_name_was",
                      [](const Tree& f) {
                          // Takes the name of the existing branch. "Dev.Bits" was no item before
                          // and now finds this leaf, while "Dev.Bits.B0" still passes through the
                          // branch: a leaf and a branch may share a name below one parent.
                          ASSERT_TRUE(f.fresh->assignName("Bits"));
                          ASSERT_TRUE(branchOf(f.root0, "Dev")->attachLeaf(f.fresh));
                      },
                      {{"Dev.Bits", S_OK}, {"Dev.Bits.B0", S_OK}},
                      "Dev.Bits"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddressSpace, BrowseBranchesLeavesFilterAndContinuation)
{
    auto sink = std::make_shared<RecordingSink>();
    auto c = connect(sink);
    opcda::BrowseResult r;
    ASSERT_EQ(S_OK, c->Browse("", "", 0, OPC_BROWSE_FILTER_ALL, "", "", FALSE, FALSE, {}, &r));
    // The two elements are Dev and Own. A branch has children but is not an item.
    ASSERT_EQ(2u, r.elements.size());
    EXPECT_EQ("Dev", r.elements[0].name);
    EXPECT_TRUE(r.elements[0].hasChildren);
    EXPECT_FALSE(r.elements[0].isItem);

    ASSERT_EQ(S_OK, c->Browse("Dev", "", 0, OPC_BROWSE_FILTER_ALL, "", "", FALSE, FALSE, {}, &r));
    ASSERT_EQ(2u, r.elements.size());
    // Browse lists branches before leaves.
    EXPECT_EQ("Bits", r.elements[0].name);
    EXPECT_EQ("Dev.EB3", r.elements[1].itemId);
    EXPECT_TRUE(r.elements[1].isItem);

    ASSERT_EQ(S_OK, c->Browse("Dev", "", 0, OPC_BROWSE_FILTER_ITEMS, "", "", FALSE, FALSE, {}, &r));
    ASSERT_EQ(1u, r.elements.size());
    EXPECT_EQ("EB3", r.elements[0].name);
    ASSERT_EQ(S_OK, c->Browse("Dev", "", 0, OPC_BROWSE_FILTER_BRANCHES, "", "", FALSE, FALSE, {}, &r));
    ASSERT_EQ(1u, r.elements.size());
    EXPECT_EQ("Bits", r.elements[0].name);

    // One at a time with continuation points.
    ASSERT_EQ(S_OK, c->Browse("Dev", "", 1, OPC_BROWSE_FILTER_ALL, "", "", FALSE, FALSE, {}, &r));
    ASSERT_TRUE(r.moreElements);
    // Copied because the next call writes its result into the same r.
    std::string cp = r.continuationPoint;
    ASSERT_EQ(S_OK, c->Browse("Dev", cp, 1, OPC_BROWSE_FILTER_ALL, "", "", FALSE, FALSE, {}, &r));
    ASSERT_EQ(1u, r.elements.size());
    EXPECT_EQ("EB3", r.elements[0].name);
    // Two children at one per call are finished after the second call; a full last page does not
    // announce an empty third one.
    EXPECT_FALSE(r.moreElements);

    // In the filter # stands for one digit, so "EB#" matches EB3 and leaves out Bits.
    EXPECT_EQ(S_OK, c->Browse("Dev", "", 0, OPC_BROWSE_FILTER_ALL, "EB#", "", FALSE, FALSE, {}, &r));
    ASSERT_EQ(1u, r.elements.size());
    // A filter that matches nothing is no error and gives S_FALSE; the unclosed bracket on the
    // next line is a malformed pattern and is refused.
    EXPECT_EQ(S_FALSE, c->Browse("Dev", "", 0, OPC_BROWSE_FILTER_ALL, "Z*", "", FALSE, FALSE, {}, &r));
    EXPECT_EQ(OPC_E_INVALIDFILTER, c->Browse("Dev", "", 0, OPC_BROWSE_FILTER_ALL, "[ab", "", FALSE, FALSE, {}, &r));
    EXPECT_EQ(OPC_E_INVALIDCONTINUATIONPOINT,
              c->Browse("Dev", "x", 0, OPC_BROWSE_FILTER_ALL, "", "", FALSE, FALSE, {}, &r));
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, c->Browse("Nope", "", 0, OPC_BROWSE_FILTER_ALL, "", "", FALSE, FALSE, {}, &r));
    // 9 is none of the three browse filters.
    EXPECT_EQ(E_INVALIDARG, c->Browse("", "", 0, 9, "", "", FALSE, FALSE, {}, &r));

    std::vector<std::string> flat;
    ASSERT_EQ(S_OK, c->BrowseFlat("", "", &flat));
    // The flat list gives a node's own leaves before those of its branches, so EB3 precedes B0,
    // the reverse of the order in Browse.
    EXPECT_EQ((std::vector<std::string>{"Dev.EB3", "Dev.Bits.B0", "Own.X"}), flat);

    // Instance 1 sees its own root.
    auto c1 = connect(sink, 1);
    // The vector still holds the first list; the exact comparison below shows that the call
    // replaces its content instead of appending.
    ASSERT_EQ(S_OK, c1->BrowseFlat("", "", &flat));
    EXPECT_EQ((std::vector<std::string>{"Dev.EB3", "Dev.Bits.B0", "Own.X"}), flat);
}

TEST_F(AddressSpace, StandardPropertiesOneToSix)
{
    eb3->setDevice(Variant(static_cast<BYTE>(9)), OPC_QUALITY_GOOD);
    auto c = connect(std::make_shared<RecordingSink>());
    std::vector<opcda::ItemProperties> props;
    ASSERT_EQ(S_OK, c->GetProperties({"Dev.EB3"}, TRUE, {}, &props));
    ASSERT_EQ(1u, props.size());
    auto& p = props[0].properties;
    // With no IDs given, the result holds properties 1 to 6 in order, so p[i] is property i + 1.
    ASSERT_EQ(6u, p.size());
    // The casts matter, as the expected Variant should have the type the property is delivered in:
    // SHORT for the data type and the quality, LONG for the access rights.
    EXPECT_EQ(Variant(static_cast<SHORT>(VT_UI1)), p[0].value);
    EXPECT_EQ("Item Canonical DataType", p[0].description);
    EXPECT_EQ(Variant(static_cast<BYTE>(9)), p[1].value) << "value read through the handler";
    EXPECT_EQ(Variant(static_cast<SHORT>(OPC_QUALITY_GOOD)), p[2].value);
    EXPECT_EQ(VT_DATE, p[3].value.vt());
    EXPECT_EQ(Variant(static_cast<LONG>(OPC_READABLE | OPC_WRITEABLE)), p[4].value);
    EXPECT_EQ(Variant(10.0f), p[5].value);

    // Unknown property and unknown item.
    ASSERT_EQ(S_FALSE, c->GetProperties({"Dev.EB3", "Dev.Nope"}, FALSE, {5, 4711}, &props));
    EXPECT_EQ(S_FALSE, props[0].error);
    EXPECT_EQ(S_OK, props[0].properties[0].error);
    EXPECT_TRUE(props[0].properties[0].value.IsEmpty());
    EXPECT_EQ(OPC_E_INVALID_PID, props[0].properties[1].error);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, props[1].error);
}

TEST_F(AddressSpace, PropertiesTheKitDoesNotAnswerGoToTheElementsHandler)
{
    SOCmnPointer<SODaSProperty> prop(new SODaSProperty(5000, "Vendor property", VT_I4));
    // Attaching the property makes its ID valid for this tag; an ID that is neither standard nor
    // attached gives OPC_E_INVALID_PID, as 4711 does in the test above.
    ASSERT_TRUE(eb3->attachAdditional(prop.get()));
    auto c = connect(std::make_shared<RecordingSink>());
    std::vector<opcda::ItemProperties> props;
    ASSERT_EQ(S_OK, c->GetProperties({"Dev.EB3"}, TRUE, {5000}, &props));
    ASSERT_EQ(1u, props[0].properties.size());
    EXPECT_EQ(S_OK, props[0].properties[0].error);
    // Success with an empty value is a legal answer from the handler, and the call count below
    // shows that it was asked exactly once.
    EXPECT_TRUE(props[0].properties[0].value.IsEmpty()) << "finished with no value";
    EXPECT_EQ(1, eb3->propertyCalls());
    // Listed among all properties.
    ASSERT_EQ(S_OK, c->GetProperties({"Dev.EB3"}, FALSE, {}, &props));
    // Six standard properties plus the attached one.
    EXPECT_EQ(7u, props[0].properties.size());
    eb3->detachAdditionals(TRUE);
}

} // namespace
