// Browsing, item properties and the item I/O of a server object (by item ID).
#include <cstdlib>
#include <functional>

#include "kit/entry.h"
#include "kit/io.h"
#include "kit/server.h"

namespace {

// OPC name filter: '*' any text, '?' one character, '#' one digit, [abc] [a-z] [!x] one
// character of (not of) a set. -1 for a malformed filter.
int matchFrom(const char* p, const char* s)
{
    // Walks filter and name in step and returns 1 for a match, 0 for none and -1 for a malformed
    // filter. Only '*' needs recursion, as it alone can cover a varying length.
    for (; *p; ++p) {
        switch (*p) {
        case '*': {
            // A run of stars means the same as one, so it is collapsed to avoid needless
            // recursion.
            while (p[1] == '*')
                ++p;
            // A star at the end accepts whatever is left, including nothing.
            if (!p[1])
                return 1;
            // Tries the rest of the filter on every tail of the name, the empty one included. For
            // "a*c" and "abc", the star first tries "bc", which fails, then "c", which matches.
            for (const char* t = s;; ++t) {
                int m = matchFrom(p + 1, t);
                // Both a match and a malformed filter end the search; only 0 moves on to the next
                // tail.
                if (m != 0)
                    return m;
                if (!*t)
                    return 0;
            }
        }
        case '?':
            if (!*s)
                return 0;
            ++s;
            break;
        case '#':
            if (*s < '0' || *s > '9')
                return 0;
            ++s;
            break;
        case '[': {
            const char* q = p + 1;
            bool negate = *q == '!';
            if (negate)
                ++q;
            bool hit = false;
            bool any = false;
            // The set is scanned to its closing bracket even after a hit, so that a missing
            // bracket is still noticed.
            for (; *q && *q != ']'; ++q) {
                any = true;
                // A dash forms a range only between two characters. In "[a-]" the bracket follows
                // the dash, so 'a' and '-' are taken as single characters.
                if (q[1] == '-' && q[2] && q[2] != ']') {
                    hit = hit || (*s >= q[0] && *s <= q[2]);
                    q += 2;
                } else {
                    hit = hit || *s == *q;
                }
            }
            // An unclosed set and an empty one, "[]" or "[!]", are malformed. This comes before
            // the name is looked at, so it is reported even when the name has run out.
            if (*q != ']' || !any)
                return -1;
            // With negate set a hit is a failure: "[!x]" refuses 'x' and accepts 'y'. The end of
            // the name never satisfies a set, negated or not.
            if (!*s || hit == negate)
                return 0;
            ++s;
            // Leaves p on the closing bracket; the loop's own increment then steps past it.
            p = q;
            break;
        }
        default:
            if (*s != *p)
                return 0;
            ++s;
        }
    }
    // The filter is used up, so any text left in the name means no match: "ab" does not match
    // "abc".
    return *s ? 0 : 1;
}

int matchFilter(const std::string& filter, const std::string& name)
{
    // An empty filter accepts every name, whereas matchFrom would accept only an empty one.
    return filter.empty() ? 1 : matchFrom(filter.c_str(), name.c_str());
}

const char* standardDescription(DWORD id)
{
    switch (id) {
    case OPC_PROPERTY_DATATYPE: return "Item Canonical DataType";
    case OPC_PROPERTY_VALUE: return "Item Value";
    case OPC_PROPERTY_QUALITY: return "Item Quality";
    case OPC_PROPERTY_TIMESTAMP: return "Item Timestamp";
    case OPC_PROPERTY_ACCESS_RIGHTS: return "Item Access Rights";
    case OPC_PROPERTY_SCAN_RATE: return "Server Scan Rate";
    }
    return nullptr;
}

// The value property has no fixed type of its own; it takes the item's canonical type. Unknown IDs
// give VT_EMPTY.
VARTYPE standardType(DWORD id, VARTYPE canonical)
{
    switch (id) {
    case OPC_PROPERTY_DATATYPE: return VT_I2;
    case OPC_PROPERTY_VALUE: return canonical;
    case OPC_PROPERTY_QUALITY: return VT_I2;
    case OPC_PROPERTY_TIMESTAMP: return VT_DATE;
    case OPC_PROPERTY_ACCESS_RIGHTS: return VT_I4;
    case OPC_PROPERTY_SCAN_RATE: return VT_R4;
    }
    return VT_EMPTY;
}

// One property of an element, with or without its value.
opcda::ItemProperty property(SODaSItemTag* element, DWORD id, bool withValue, LCID locale)
{
    opcda::ItemProperty p;
    p.id = id;
    // Standard properties exist only for items. A branch asked for one of them falls through to
    // its additional properties and, without a match there, ends in OPC_E_INVALID_PID.
    if (element->isItem() && id >= OPC_PROPERTY_DATATYPE && id <= OPC_PROPERTY_SCAN_RATE) {
        p.description = standardDescription(id);
        p.dataType = standardType(id, element->canonicalType());
        if (!withValue)
            return p;
        switch (id) {
        case OPC_PROPERTY_DATATYPE:
            p.value = static_cast<SHORT>(element->canonicalType());
            break;
        case OPC_PROPERTY_ACCESS_RIGHTS:
            p.value = static_cast<LONG>(element->accessRights());
            break;
        case OPC_PROPERTY_SCAN_RATE: {
            SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
            p.value = static_cast<float>(entry->minimumUpdateRate());
            break;
        }
        // Value, quality and timestamp all come from a tag read. The false argument is the one
        // read() sets when the maximum age calls for the device, so no device read is requested
        // here.
        default: {
            SOCmnTransaction transaction;
            opcda::ItemValue v;
            SOCmnReadTag(transaction, element, false, VT_EMPTY, locale, v);
            // A failed read marks this property alone; its ID, description and type stay filled
            // in.
            if (FAILED(v.error)) {
                p.error = v.error;
            } else if (id == OPC_PROPERTY_VALUE) {
                p.value = v.value;
            } else if (id == OPC_PROPERTY_QUALITY) {
                p.value = static_cast<SHORT>(v.quality);
            } else {
                p.value = Variant::FromDate(SOCmnDateFromFileTime(v.timeStamp));
            }
        }
        }
        return p;
    }
    for (auto& a : element->additionals()) {
        auto* prop = dynamic_cast<SODaSProperty*>(a.get());
        if (!prop || prop->propertyId() != id)
            continue;
        p.description = prop->description();
        p.dataType = prop->dataType();
        if (!withValue)
            return p;
        // A constant value is filled in directly and needs no request.
        if (prop->constantValue(p.value))
            return p;
        // Other values are obtained by handing the element a request, which it serves under the
        // transaction's request list lock.
        SOCmnPointer<SODaSRequest> request(SOCmnNew<SODaSRequest>(SODASREQUEST_PROPERTY, element, prop));
        SOCmnTransaction transaction;
        {
            std::lock_guard lock(transaction.requestListLock);
            element->servePropertyRequest(prop, request.get());
        }
        // The request is not waited for: one still unfinished when servePropertyRequest returns is
        // reported as E_FAIL.
        HRESULT hr = request->isFinished() ? request->result() : E_FAIL;
        if (FAILED(hr))
            p.error = hr;
        else
            p.value = request->propertyValue();
        return p;
    }
    // An unknown ID still yields an entry carrying its error, so the caller's list keeps one
    // result for each ID it asked for.
    p.error = OPC_E_INVALID_PID;
    return p;
}

// Every property id of an element: 1-6 for items, then its additional properties.
std::vector<DWORD> propertyIds(SODaSItemTag* element)
{
    std::vector<DWORD> ids;
    if (element->isItem())
        for (DWORD id = OPC_PROPERTY_DATATYPE; id <= OPC_PROPERTY_SCAN_RATE; ++id)
            ids.push_back(id);
    for (auto& a : element->additionals())
        if (auto* prop = dynamic_cast<SODaSProperty*>(a.get()))
            ids.push_back(prop->propertyId());
    return ids;
}

// Results follow the order of the IDs. When all is set, ids is ignored and the element's own list
// is used.
std::vector<opcda::ItemProperty> properties(SODaSItemTag* element, BOOL all, BOOL withValues,
                                            const std::vector<DWORD>& ids, LCID locale)
{
    std::vector<opcda::ItemProperty> out;
    for (DWORD id : all ? propertyIds(element) : ids)
        out.push_back(property(element, id, withValues != FALSE, locale));
    return out;
}

// The element a browse starts from: the root for an empty item ID. E_FAIL without a name space.
HRESULT browseStart(SODaSNameSpaceRoot* root, const std::string& itemId, SOCmnPointer<SOCmnElement>* start)
{
    if (!root)
        return E_FAIL;
    if (itemId.empty()) {
        *start = SOCmnPointer<SOCmnElement>::share(root);
        return S_OK;
    }
    SODaSItemTag* found = nullptr;
    HRESULT hr = root->findElement(itemId.c_str(), &found);
    if (FAILED(hr))
        return hr;
    start->reset(found);
    return S_OK;
}

} // namespace

// Lists the direct children of one element, page by page. Each call rebuilds the filtered list and
// starts at the index held in the continuation point, so a client must repeat the same filters
// when it goes on.
HRESULT SODaSServer::browse(const std::string& itemId, const std::string& continuationPoint, DWORD maxElements,
                            DWORD browseFilter, const std::string& elementNameFilter, BOOL returnAllProperties,
                            BOOL returnPropertyValues, const std::vector<DWORD>& propertyIdList,
                            opcda::BrowseResult* result) const
{
    *result = opcda::BrowseResult{};
    // The range check relies on "all" being the lowest and "items" the highest of the browse
    // filter values.
    if (browseFilter < OPC_BROWSE_FILTER_ALL || browseFilter > OPC_BROWSE_FILTER_ITEMS)
        return E_INVALIDARG;
    // Matching against an empty name is a trial run of the filter: a negative result stops the
    // browse before the name space is touched.
    if (matchFilter(elementNameFilter, "") < 0)
        return OPC_E_INVALIDFILTER;
    SOCmnPointer<SOCmnElement> start;
    if (HRESULT hr = browseStart(nameSpaceRoot().get(), itemId, &start); FAILED(hr))
        return hr;
    size_t first = 0;
    if (!continuationPoint.empty()) {
        char* end = nullptr;
        unsigned long v = std::strtoul(continuationPoint.c_str(), &end, 10);
        // The whole text must be a number. strtoul would accept a leading minus sign and wrap the
        // value to a huge one, so the sign is refused separately.
        if (!end || *end || continuationPoint[0] == '-')
            return OPC_E_INVALIDCONTINUATIONPOINT;
        first = v;
    }
    // Branches come before leaves, and the index in a continuation point counts through both.
    std::vector<std::pair<SOCmnPointer<SOCmnElement>, bool>> list; // element, isLeaf
    if (browseFilter != OPC_BROWSE_FILTER_ITEMS)
        for (auto& b : start->branches())
            list.emplace_back(b, false);
    if (browseFilter != OPC_BROWSE_FILTER_BRANCHES)
        for (auto& l : start->leaves())
            list.emplace_back(l, true);
    // Filtering comes before paging, so indexes and page sizes count only matching elements.
    std::erase_if(list, [&](auto& e) { return matchFilter(elementNameFilter, e.first->currentName()) != 1; });
    // An index equal to the list size is allowed and gives an empty page; this check also keeps
    // the loop's start within the list.
    if (first > list.size())
        return OPC_E_INVALIDCONTINUATIONPOINT;
    // A maximum of 0 means no limit. With 10 matches and a maximum of 4, the pages cover 0 to 3, 4
    // to 7 and 8 to 9, with continuation points "4" and "8".
    size_t last = maxElements == 0 ? list.size() : std::min(list.size(), first + maxElements);
    LCID locale = localeID();
    size_t entries = 0;
    for (size_t i = first; i < last; ++i) {
        auto* tag = dynamic_cast<SODaSItemTag*>(list[i].first.get());
        const bool withProperties = tag && (returnAllProperties || !propertyIdList.empty());
        // An element costs one entry plus one for each property returned: an item with its 6
        // standard and 2 additional properties costs 9.
        const size_t cost =
            1 + (withProperties ? (returnAllProperties ? propertyIds(tag).size() : propertyIdList.size()) : 0);
        // The page ends before the element that would make it too large; the client goes on
        // from the continuation point.
        if (i > first && entries + cost > SODAS_MAX_REPLY_ENTRIES) {
            last = i;
            break;
        }
        entries += cost;
        opcda::BrowseElement e;
        e.name = list[i].first->currentName();
        // The ID is the start's ID and the name joined by a dot: "x" below "A.B" becomes "A.B.x",
        // and below the root just "x".
        e.itemId = itemId.empty() ? e.name : itemId + "." + e.name;
        e.hasChildren = list[i].first->hasChildren();
        e.isItem = tag ? tag->isItem() : FALSE;
        if (withProperties)
            e.properties = properties(tag, returnAllProperties, returnPropertyValues, propertyIdList, locale);
        result->elements.push_back(std::move(e));
    }
    // last is the index of the first element not returned, whether the client's maximum or the
    // reply limit ended the page.
    if (last < list.size()) {
        result->moreElements = TRUE;
        result->continuationPoint = std::to_string(last);
    }
    return result->elements.empty() ? S_FALSE : S_OK;
}

// Collects the full IDs of all matching leaves below the start, at any level, in one list without
// paging.
HRESULT SODaSServer::browseFlat(const std::string& itemId, const std::string& elementNameFilter,
                                std::vector<std::string>* itemIds) const
{
    itemIds->clear();
    if (matchFilter(elementNameFilter, "") < 0)
        return OPC_E_INVALIDFILTER;
    SOCmnPointer<SOCmnElement> start;
    if (HRESULT hr = browseStart(nameSpaceRoot().get(), itemId, &start); FAILED(hr))
        return hr;
    // A std::function is used because the lambda has to call itself by name.
    std::function<void(SOCmnElement*, const std::string&, int)> walk = [&](SOCmnElement* e, const std::string& path,
                                                                            int depth) {
        if (depth > 64)
            return; // a tree never nests this deep; guards against a cycle
        // The filter sees only the leaf's own name, not its path. Branches are entered whether or
        // not their names match, so a filter of "x" still finds "A.B.x".
        for (auto& l : e->leaves()) {
            std::string name = l->currentName();
            if (matchFilter(elementNameFilter, name) == 1)
                itemIds->push_back(path.empty() ? name : path + "." + name);
        }
        for (auto& b : e->branches()) {
            std::string name = b->currentName();
            walk(b.get(), path.empty() ? name : path + "." + name, depth + 1);
        }
    };
    walk(start.get(), itemId, 0);
    return itemIds->empty() ? S_FALSE : S_OK;
}

HRESULT SODaSServer::getProperties(const std::vector<std::string>& itemIds, BOOL returnPropertyValues,
                                   const std::vector<DWORD>& propertyIdList,
                                   std::vector<opcda::ItemProperties>* results) const
{
    // Works in two passes: the first finds the elements and adds up the reply size, the second
    // reads the properties. A request that is too large is thus refused before any value is read.
    if (itemIds.empty())
        return E_INVALIDARG;
    // The size of the reply is known before any property is read: the IDs asked for, or
    // every property of each item found.
    if (!propertyIdList.empty() &&
        itemIds.size() > SODAS_MAX_REPLY_ENTRIES / (1 + propertyIdList.size()))
        return E_OUTOFMEMORY;
    SOCmnPointer<SODaSNameSpaceRoot> root = nameSpaceRoot();
    if (!root)
        return E_FAIL;
    // Both lists run parallel to itemIds; a tag stays empty where the search failed.
    std::vector<SOCmnPointer<SODaSItemTag>> tags(itemIds.size());
    std::vector<HRESULT> found(itemIds.size(), S_OK);
    size_t entries = 0;
    for (size_t i = 0; i < itemIds.size(); ++i) {
        SODaSItemTag* element = nullptr;
        found[i] = root->findElement(itemIds[i].c_str(), &element);
        if (SUCCEEDED(found[i]))
            tags[i].reset(element);
        // An item that was not found still costs one entry. Without requested IDs, a found item
        // adds the number of its own properties.
        entries += 1 + (tags[i] && propertyIdList.empty() ? propertyIds(tags[i].get()).size() : propertyIdList.size());
        if (entries > SODAS_MAX_REPLY_ENTRIES)
            return E_OUTOFMEMORY;
    }
    results->assign(itemIds.size(), {});
    LCID locale = localeID();
    bool anyFailed = false;
    for (size_t i = 0; i < itemIds.size(); ++i) {
        // An unknown item gets its own error and an empty property list; the other items are still
        // answered.
        if (FAILED(found[i])) {
            (*results)[i].error = found[i];
            anyFailed = true;
            continue;
        }
        const SOCmnPointer<SODaSItemTag>& tag = tags[i];
        (*results)[i].properties =
            properties(tag.get(), propertyIdList.empty(), returnPropertyValues, propertyIdList, locale);
        // One failed property sets the item's error to S_FALSE, which is not a failure code but
        // still differs from S_OK, so the whole call returns S_FALSE as well.
        for (auto& p : (*results)[i].properties)
            if (FAILED(p.error))
                (*results)[i].error = S_FALSE;
        anyFailed = anyFailed || (*results)[i].error != S_OK;
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::read(const std::vector<std::string>& itemIds, const std::vector<DWORD>& maxAge,
                          std::vector<opcda::ItemValue>* values) const
{
    // Each item has its own maximum age, so both lists must have the same nonzero length.
    if (itemIds.empty() || itemIds.size() != maxAge.size())
        return E_INVALIDARG;
    values->assign(itemIds.size(), {});
    SOCmnPointer<SODaSNameSpaceRoot> root = nameSpaceRoot();
    if (!root)
        return E_FAIL;
    LCID locale = localeID();
    std::vector<SOCmnPointer<SODaSItemTag>> tags;
    std::vector<HRESULT> found;
    // Finds all items in one call; tags and found are then read by the same index as itemIds.
    root->findTags(itemIds, tags, found);
    SOCmnTransaction transaction;
    // Taken once, so the age of every item is judged against the same moment.
    ULONGLONG now = SOCmnGetClock()->fileTimeNow();
    bool anyFailed = false;
    {
        // Held across the whole loop, which is why the NoLock form of the read is used inside it.
        std::lock_guard requests(transaction.requestListLock);
        for (size_t i = 0; i < itemIds.size(); ++i) {
            opcda::ItemValue& v = (*values)[i];
            if (FAILED(found[i])) {
                v.error = found[i];
                anyFailed = true;
                continue;
            }
            // Chosen item by item, so a single call can mix device reads with reads that do not
            // ask for the device.
            bool device = SOCmnMaxAgeWantsDevice(tags[i].get(), maxAge[i], now);
            SOCmnReadTagNoLock(transaction, tags[i].get(), device, VT_EMPTY, locale, v);
            anyFailed = anyFailed || FAILED(v.error);
        }
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::writeVQT(const std::vector<std::string>& itemIds, const std::vector<opcda::ItemVQT>& vqts,
                              std::vector<HRESULT>* errors) const
{
    if (itemIds.empty() || itemIds.size() != vqts.size())
        return E_INVALIDARG;
    errors->assign(itemIds.size(), S_OK);
    SOCmnPointer<SODaSNameSpaceRoot> root = nameSpaceRoot();
    if (!root)
        return E_FAIL;
    LCID locale = localeID();
    std::vector<SOCmnPointer<SODaSItemTag>> tags;
    // The search results go straight into errors, so an item that was not found already has its
    // final code and is skipped by the write loop.
    root->findTags(itemIds, tags, *errors);
    SOCmnTransaction transaction;
    bool anyFailed = false;
    {
        // The lock is declared before the write call object, so that object is destroyed first,
        // while the lock is still held.
        std::lock_guard requests(transaction.requestListLock);
        // The items land together (see SOCmnWriteCall).
        SOCmnWriteCall call(transaction, locale);
        for (size_t i = 0; i < itemIds.size(); ++i) {
            if (SUCCEEDED((*errors)[i]))
                (*errors)[i] = call.write(i, tags[i].get(), vqts[i].value, &vqts[i]);
            anyFailed = anyFailed || FAILED((*errors)[i]);
        }
        // Some refusals are known only once all items were handed over. Each carries the index
        // given to call.write, and its error replaces the code stored for that item in the loop.
        for (const auto& refused : call.finish()) {
            (*errors)[refused.item] = refused.error;
            anyFailed = true;
        }
    }
    // Item failures never fail the call itself: S_FALSE tells the caller to look through errors.
    return anyFailed ? S_FALSE : S_OK;
}
