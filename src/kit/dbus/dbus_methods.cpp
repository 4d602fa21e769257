// The methods of opc.da.ClassObject, opc.da.Server and opc.da.Group: arguments checked and
// unpacked, the kit's client interface called, the results packed. Runs on the caller's
// call queue (a COM calling thread).
#include "kit/dbus/dbus_errors.h"
#include "kit/dbus/dbus_names.h"
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_transport_p.h"
#include "kit/dbus/dbus_types.h"

#include <QDBusObjectPath>

#include <cmath>

namespace {

// ---- Unpacking

QDBusArgument argOf(const CDBusCall& c, int i) { return c.msg.arguments().at(i).value<QDBusArgument>(); }

template <typename T>
HRESULT readList(const CDBusCall& c, int i, QList<T>& out, bool allowEmpty = false)
{
    if (!ReadDBusArray(argOf(c, i), out))
        return E_INVALIDARG;
    return out.isEmpty() && !allowEmpty ? E_INVALIDARG : S_OK;
}

HRESULT readDwords(const CDBusCall& c, int i, std::vector<DWORD>& out, bool allowEmpty = false)
{
    QList<quint32> list;
    const HRESULT hr = readList(c, i, list, allowEmpty);
    out.assign(list.begin(), list.end());
    return hr;
}

HRESULT readStrings(const CDBusCall& c, int i, std::vector<std::string>& out)
{
    const QStringList list = c.msg.arguments().at(i).toStringList();
    if (list.isEmpty() || list.size() > DBUS_MAX_ARRAY)
        return E_INVALIDARG;
    out.clear();
    out.reserve(static_cast<size_t>(list.size()));
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return S_OK;
}

QString str(const CDBusCall& c, int i) { return c.msg.arguments().at(i).toString(); }
quint32 u32(const CDBusCall& c, int i) { return c.msg.arguments().at(i).value<quint32>(); }
qint32 i32(const CDBusCall& c, int i) { return c.msg.arguments().at(i).value<qint32>(); }
quint16 u16(const CDBusCall& c, int i) { return c.msg.arguments().at(i).value<quint16>(); }
bool boolean(const CDBusCall& c, int i) { return c.msg.arguments().at(i).toBool(); }
double real(const CDBusCall& c, int i) { return c.msg.arguments().at(i).toDouble(); }

QDBusMessage fail(const CDBusCall& c, HRESULT hr, const QString& detail = {}) { return DBusErrorReply(c.msg, hr, detail); }

bool validDeadband(double d) { return std::isfinite(d) && d >= 0.0 && d <= 100.0; }

// ---- Packing

DBusItemValue toWire(const opcda::ItemValue& v)
{
    DBusItemValue w;
    w.value = DBusVariant(v.value);
    w.timeStamp = v.timeStamp;
    w.quality = v.quality;
    w.error = v.error;
    return w;
}

QVariant valuesOut(const std::vector<opcda::ItemValue>& values)
{
    QList<DBusItemValue> out;
    out.reserve(static_cast<qsizetype>(values.size()));
    for (const auto& v : values)
        out.append(toWire(v));
    return QVariant::fromValue(out);
}

QList<DBusItemProperty> propertiesOut(const std::vector<opcda::ItemProperty>& props)
{
    QList<DBusItemProperty> out;
    out.reserve(static_cast<qsizetype>(props.size()));
    for (const auto& p : props)
        out.append(DBusItemProperty{p.id, p.error, QString::fromStdString(p.description), DBusVariant(p.value)});
    return out;
}

QVariant errorsOut(const std::vector<HRESULT>& errors)
{
    return QVariant::fromValue(QList<qint32>(errors.begin(), errors.end()));
}

QVariant resultsOut(const std::vector<opcda::ItemResult>& results)
{
    QList<DBusItemResult> out;
    out.reserve(static_cast<qsizetype>(results.size()));
    for (const auto& r : results)
        out.append(DBusItemResult{r.serverHandle, r.canonicalDataType, r.accessRights, r.error});
    return QVariant::fromValue(out);
}

// Values to write: each decoded on its own; one the server cannot take gets its own error
// (DISP_E_BADVARTYPE, DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW) and never reaches the kit.
struct DecodedWrites
{
    std::vector<size_t> index; // positions that reach the kit
    std::vector<HRESULT> errors;

    // Puts the kit's errors for the positions in `index` into errors.
    void merge(const std::vector<HRESULT>& kitErrors)
    {
        for (size_t k = 0; k < index.size() && k < kitErrors.size(); ++k)
            errors[index[k]] = kitErrors[k];
    }
};

template <typename Out>
DecodedWrites decodeValues(const QList<DBusVariant>& in, std::vector<Out>& out)
{
    DecodedWrites d;
    d.errors.assign(static_cast<size_t>(in.size()), S_OK);
    for (qsizetype i = 0; i < in.size(); ++i) {
        Variant v;
        const HRESULT hr = in[i].decode(v);
        if (FAILED(hr)) {
            d.errors[static_cast<size_t>(i)] = hr;
            continue;
        }
        d.index.push_back(static_cast<size_t>(i));
        out.push_back(std::move(v));
    }
    return d;
}

DecodedWrites decodeVqts(const QList<DBusVqt>& in, std::vector<opcda::ItemVQT>& out)
{
    DecodedWrites d;
    d.errors.assign(static_cast<size_t>(in.size()), S_OK);
    for (qsizetype i = 0; i < in.size(); ++i) {
        opcda::ItemVQT vqt;
        const HRESULT hr = in[i].value.decode(vqt.value);
        if (FAILED(hr)) {
            d.errors[static_cast<size_t>(i)] = hr;
            continue;
        }
        vqt.qualitySpecified = in[i].qualitySpecified;
        vqt.quality = in[i].quality;
        vqt.timeStampSpecified = in[i].timeStampSpecified;
        vqt.timeStamp = in[i].timeStamp;
        d.index.push_back(static_cast<size_t>(i));
        out.push_back(std::move(vqt));
    }
    return d;
}

template <typename T>
std::vector<T> pick(const std::vector<T>& all, const std::vector<size_t>& index)
{
    std::vector<T> out;
    out.reserve(index.size());
    for (size_t i : index)
        out.push_back(all[i]);
    return out;
}

QDBusMessage mismatch(const CDBusCall& c) { return fail(c, E_INVALIDARG, QStringLiteral("the arrays differ in length")); }

// ---- opc.da.ClassObject (CreateInstance is the transport's own)

QDBusMessage createInstance(CDBusCall& c) { return fail(c, E_UNEXPECTED); }

// ---- opc.da.Server

QDBusMessage getStatus(CDBusCall& c)
{
    opcda::ServerStatus s;
    const HRESULT hr = c.connection->GetStatus(&s);
    if (FAILED(hr))
        return fail(c, hr);
    QDBusMessage r = c.msg.createReply();
    r << qulonglong(s.startTime) << qulonglong(s.currentTime) << qulonglong(s.lastUpdateTime) << quint32(s.serverState)
      << quint32(s.groupCount) << quint32(s.bandWidth) << quint16(s.majorVersion) << quint16(s.minorVersion)
      << quint16(s.buildNumber) << QString::fromStdString(s.vendorInfo);
    return r;
}

QDBusMessage addGroup(CDBusCall& c)
{
    const double deadband = real(c, 5);
    if (!validDeadband(deadband))
        return fail(c, E_INVALIDARG, QStringLiteral("percentDeadband must lie within 0..100"));
    DWORD serverGroup = 0, revised = 0;
    const HRESULT hr = c.connection->AddGroup(str(c, 0).toStdString(), boolean(c, 1), u32(c, 2), u32(c, 3), i32(c, 4),
                                              deadband, u32(c, 6), &serverGroup, &revised);
    if (FAILED(hr))
        return fail(c, hr);
    c.transport->addGroup(c.server->id, serverGroup);
    QDBusMessage r = c.msg.createReply();
    r << quint32(serverGroup) << quint32(revised)
      << QVariant::fromValue(QDBusObjectPath(DBusGroupPath(c.server->id, serverGroup)));
    return r;
}

QDBusMessage removeGroup(CDBusCall& c)
{
    const DWORD group = u32(c, 0);
    const HRESULT hr = c.connection->RemoveGroup(group, boolean(c, 1));
    if (FAILED(hr))
        return fail(c, hr);
    c.transport->removeGroup(c.server->id, group);
    return c.msg.createReply();
}

QDBusMessage getGroupByName(CDBusCall& c)
{
    DWORD group = 0;
    const HRESULT hr = c.connection->GetGroupByName(str(c, 0).toStdString(), &group);
    if (FAILED(hr))
        return fail(c, hr);
    return c.msg.createReply(QVariant::fromValue(QDBusObjectPath(DBusGroupPath(c.server->id, group))));
}

QDBusMessage getErrorString(CDBusCall& c)
{
    std::string text;
    const HRESULT hr = c.connection->GetErrorString(i32(c, 0), u32(c, 1), &text);
    if (FAILED(hr))
        return fail(c, hr);
    return c.msg.createReply(QString::fromStdString(text));
}

QDBusMessage setLocaleID(CDBusCall& c)
{
    const HRESULT hr = c.connection->SetLocaleID(u32(c, 0));
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply();
}

QDBusMessage getLocaleID(CDBusCall& c)
{
    DWORD locale = 0;
    const HRESULT hr = c.connection->GetLocaleID(&locale);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(quint32(locale));
}

QDBusMessage queryAvailableLocaleIDs(CDBusCall& c)
{
    std::vector<DWORD> ids;
    const HRESULT hr = c.connection->QueryAvailableLocaleIDs(&ids);
    if (FAILED(hr))
        return fail(c, hr);
    return c.msg.createReply(QVariant::fromValue(QList<quint32>(ids.begin(), ids.end())));
}

QDBusMessage setClientName(CDBusCall& c)
{
    const HRESULT hr = c.connection->SetClientName(str(c, 0).toStdString());
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply();
}

QDBusMessage browse(CDBusCall& c)
{
    std::vector<DWORD> propertyIds;
    if (FAILED(readDwords(c, 8, propertyIds, true)))
        return fail(c, E_INVALIDARG, QStringLiteral("too many property IDs"));
    const DWORD filter = u32(c, 3);
    if (filter < OPC_BROWSE_FILTER_ALL || filter > OPC_BROWSE_FILTER_ITEMS)
        return fail(c, E_INVALIDARG, QStringLiteral("browseFilter must be 1, 2 or 3"));
    opcda::BrowseResult result;
    const HRESULT hr = c.connection->Browse(str(c, 0).toStdString(), str(c, 1).toStdString(), u32(c, 2), filter,
                                            str(c, 4).toStdString(), str(c, 5).toStdString(), boolean(c, 6),
                                            boolean(c, 7), propertyIds, &result);
    if (FAILED(hr))
        return fail(c, hr);
    QList<DBusBrowseElement> elements;
    elements.reserve(static_cast<qsizetype>(result.elements.size()));
    for (const auto& e : result.elements) {
        elements.append(DBusBrowseElement{QString::fromStdString(e.name), QString::fromStdString(e.itemId),
                                          e.hasChildren != FALSE, e.isItem != FALSE, propertiesOut(e.properties)});
    }
    QDBusMessage r = c.msg.createReply();
    r << bool(result.moreElements) << QString::fromStdString(result.continuationPoint) << QVariant::fromValue(elements);
    return r;
}

QDBusMessage getProperties(CDBusCall& c)
{
    std::vector<std::string> itemIds;
    std::vector<DWORD> propertyIds;
    if (FAILED(readStrings(c, 0, itemIds)) || FAILED(readDwords(c, 2, propertyIds, true)))
        return fail(c, E_INVALIDARG, QStringLiteral("itemIds must hold 1 to 100000 IDs"));
    std::vector<opcda::ItemProperties> results;
    const HRESULT hr = c.connection->GetProperties(itemIds, boolean(c, 1), propertyIds, &results);
    if (hr == E_OUTOFMEMORY)
        return fail(c, hr, QStringLiteral("the reply would hold more than %1 items and properties; ask in parts")
                               .arg(SODAS_MAX_REPLY_ENTRIES));
    if (FAILED(hr))
        return fail(c, hr);
    QList<DBusItemProperties> out;
    out.reserve(static_cast<qsizetype>(results.size()));
    for (const auto& r : results)
        out.append(DBusItemProperties{r.error, propertiesOut(r.properties)});
    return c.msg.createReply(QVariant::fromValue(out));
}

QDBusMessage read(CDBusCall& c)
{
    std::vector<std::string> itemIds;
    std::vector<DWORD> maxAge;
    if (FAILED(readStrings(c, 0, itemIds)) || FAILED(readDwords(c, 1, maxAge)))
        return fail(c, E_INVALIDARG, QStringLiteral("itemIds and maxAge must hold 1 to 100000 elements"));
    if (itemIds.size() != maxAge.size())
        return mismatch(c);
    std::vector<opcda::ItemValue> values;
    const HRESULT hr = c.connection->Read(itemIds, maxAge, &values);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(valuesOut(values));
}

QDBusMessage serverWriteVQT(CDBusCall& c)
{
    std::vector<std::string> itemIds;
    QList<DBusVqt> in;
    if (FAILED(readStrings(c, 0, itemIds)) || FAILED(readList(c, 1, in)))
        return fail(c, E_INVALIDARG, QStringLiteral("itemIds and vqts must hold 1 to 100000 elements"));
    if (itemIds.size() != static_cast<size_t>(in.size()))
        return mismatch(c);
    std::vector<opcda::ItemVQT> vqts;
    DecodedWrites d = decodeVqts(in, vqts);
    if (!d.index.empty()) {
        std::vector<HRESULT> errors;
        const HRESULT hr = c.connection->WriteVQT(pick(itemIds, d.index), vqts, &errors);
        if (FAILED(hr))
            return fail(c, hr);
        d.merge(errors);
    }
    return c.msg.createReply(errorsOut(d.errors));
}

QDBusMessage setCallbackForm(CDBusCall& c)
{
    const quint32 form = u32(c, 0);
    if (form != DBUS_CALLBACK_FORM_STANDARD && form != DBUS_CALLBACK_FORM_PACKED)
        return fail(c, E_INVALIDARG, QStringLiteral("form must be 0 (standard) or 1 (packed)"));
    c.server->callbackForm->store(form);
    return c.msg.createReply();
}

QDBusMessage release(CDBusCall& c)
{
    c.transport->retire(c.server->id);
    return c.msg.createReply();
}

// ---- opc.da.Group

QDBusMessage getState(CDBusCall& c)
{
    opcda::GroupState s;
    const HRESULT hr = c.connection->GetState(c.group, &s);
    if (FAILED(hr))
        return fail(c, hr);
    QDBusMessage r = c.msg.createReply();
    r << quint32(s.updateRate) << bool(s.active) << QString::fromStdString(s.name) << qint32(s.timeBias)
      << s.percentDeadband << quint32(s.localeId) << quint32(s.clientGroup) << quint32(s.serverGroup);
    return r;
}

QDBusMessage setState(CDBusCall& c)
{
    const DWORD mask = c.transport->groupMask(c.server->id, c.group);
    const double deadband = real(c, 3);
    if ((mask & OPC_GROUPSTATE_DEADBAND) && !validDeadband(deadband))
        return fail(c, E_INVALIDARG, QStringLiteral("percentDeadband must lie within 0..100"));
    DWORD revised = 0;
    const HRESULT hr = c.connection->SetState(c.group, mask, u32(c, 0), boolean(c, 1), i32(c, 2), deadband, u32(c, 4),
                                              u32(c, 5), &revised);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(quint32(revised));
}

QDBusMessage setStateMask(CDBusCall& c)
{
    const DWORD mask = u32(c, 0);
    if (mask & ~OPC_GROUPSTATE_ALL)
        return fail(c, E_INVALIDARG, QStringLiteral("the mask has bits 0 to 5"));
    c.transport->setGroupMask(c.server->id, c.group, mask);
    return c.msg.createReply();
}

QDBusMessage setName(CDBusCall& c)
{
    const HRESULT hr = c.connection->SetName(c.group, str(c, 0).toStdString());
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply();
}

HRESULT readItemDefs(CDBusCall& c, std::vector<opcda::ItemDef>& items)
{
    QList<DBusItemDef> in;
    if (FAILED(readList(c, 0, in)))
        return E_INVALIDARG;
    items.reserve(static_cast<size_t>(in.size()));
    for (const DBusItemDef& d : in)
        items.push_back(opcda::ItemDef{d.accessPath.toStdString(), d.itemId.toStdString(), d.active ? TRUE : FALSE,
                                       d.clientHandle, d.requestedDataType});
    return S_OK;
}

QDBusMessage addItems(CDBusCall& c)
{
    std::vector<opcda::ItemDef> items;
    if (FAILED(readItemDefs(c, items)))
        return fail(c, E_INVALIDARG, QStringLiteral("items must hold 1 to 100000 items"));
    std::vector<opcda::ItemResult> results;
    const HRESULT hr = c.connection->AddItems(c.group, items, &results);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(resultsOut(results));
}

QDBusMessage validateItems(CDBusCall& c)
{
    std::vector<opcda::ItemDef> items;
    if (FAILED(readItemDefs(c, items)))
        return fail(c, E_INVALIDARG, QStringLiteral("items must hold 1 to 100000 items"));
    std::vector<opcda::ItemResult> results;
    const HRESULT hr = c.connection->ValidateItems(c.group, items, boolean(c, 1), &results);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(resultsOut(results));
}

QDBusMessage handlesRequired(CDBusCall& c)
{
    return fail(c, E_INVALIDARG, QStringLiteral("serverHandles must hold 1 to 100000 handles"));
}

QDBusMessage removeItems(CDBusCall& c)
{
    std::vector<DWORD> handles;
    if (FAILED(readDwords(c, 0, handles)))
        return handlesRequired(c);
    std::vector<HRESULT> errors;
    const HRESULT hr = c.connection->RemoveItems(c.group, handles, &errors);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(errorsOut(errors));
}

QDBusMessage setActiveState(CDBusCall& c)
{
    std::vector<DWORD> handles;
    if (FAILED(readDwords(c, 0, handles)))
        return handlesRequired(c);
    std::vector<HRESULT> errors;
    const HRESULT hr = c.connection->SetActiveState(c.group, handles, boolean(c, 1), &errors);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(errorsOut(errors));
}

QDBusMessage setClientHandles(CDBusCall& c)
{
    std::vector<DWORD> handles, clientHandles;
    if (FAILED(readDwords(c, 0, handles)) || FAILED(readDwords(c, 1, clientHandles)))
        return handlesRequired(c);
    if (handles.size() != clientHandles.size())
        return mismatch(c);
    std::vector<HRESULT> errors;
    const HRESULT hr = c.connection->SetClientHandles(c.group, handles, clientHandles, &errors);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(errorsOut(errors));
}

QDBusMessage setDatatypes(CDBusCall& c)
{
    std::vector<DWORD> handles;
    QList<quint16> types;
    if (FAILED(readDwords(c, 0, handles)) || FAILED(readList(c, 1, types)))
        return handlesRequired(c);
    if (handles.size() != static_cast<size_t>(types.size()))
        return mismatch(c);
    std::vector<HRESULT> errors;
    const HRESULT hr =
        c.connection->SetDatatypes(c.group, handles, std::vector<VARTYPE>(types.begin(), types.end()), &errors);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(errorsOut(errors));
}

bool validSource(DWORD source) { return source == OPC_DS_CACHE || source == OPC_DS_DEVICE; }

QDBusMessage syncRead(CDBusCall& c)
{
    const DWORD source = u16(c, 0);
    if (!validSource(source))
        return fail(c, E_INVALIDARG, QStringLiteral("source must be 1 (cache) or 2 (device)"));
    std::vector<DWORD> handles;
    if (FAILED(readDwords(c, 1, handles)))
        return handlesRequired(c);
    std::vector<opcda::ItemValue> values;
    const HRESULT hr = c.connection->SyncRead(c.group, source, handles, &values);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(valuesOut(values));
}

QDBusMessage syncWrite(CDBusCall& c)
{
    std::vector<DWORD> handles;
    QList<DBusVariant> in;
    if (FAILED(readDwords(c, 0, handles)) || FAILED(readList(c, 1, in)))
        return handlesRequired(c);
    if (handles.size() != static_cast<size_t>(in.size()))
        return mismatch(c);
    std::vector<Variant> values;
    DecodedWrites d = decodeValues(in, values);
    if (!d.index.empty()) {
        std::vector<HRESULT> errors;
        const HRESULT hr = c.connection->SyncWrite(c.group, pick(handles, d.index), values, &errors);
        if (FAILED(hr))
            return fail(c, hr);
        d.merge(errors);
    }
    return c.msg.createReply(errorsOut(d.errors));
}

QDBusMessage readMaxAge(CDBusCall& c)
{
    std::vector<DWORD> handles, maxAge;
    if (FAILED(readDwords(c, 0, handles)) || FAILED(readDwords(c, 1, maxAge)))
        return handlesRequired(c);
    if (handles.size() != maxAge.size())
        return mismatch(c);
    std::vector<opcda::ItemValue> values;
    const HRESULT hr = c.connection->ReadMaxAge(c.group, handles, maxAge, &values);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(valuesOut(values));
}

QDBusMessage groupWriteVQT(CDBusCall& c)
{
    std::vector<DWORD> handles;
    QList<DBusVqt> in;
    if (FAILED(readDwords(c, 0, handles)) || FAILED(readList(c, 1, in)))
        return handlesRequired(c);
    if (handles.size() != static_cast<size_t>(in.size()))
        return mismatch(c);
    std::vector<opcda::ItemVQT> vqts;
    DecodedWrites d = decodeVqts(in, vqts);
    if (!d.index.empty()) {
        std::vector<HRESULT> errors;
        const HRESULT hr = c.connection->WriteVQT(c.group, pick(handles, d.index), vqts, &errors);
        if (FAILED(hr))
            return fail(c, hr);
        d.merge(errors);
    }
    return c.msg.createReply(errorsOut(d.errors));
}

QDBusMessage asyncRead(CDBusCall& c)
{
    std::vector<DWORD> handles;
    if (FAILED(readDwords(c, 1, handles)))
        return handlesRequired(c);
    DWORD cancelId = 0;
    std::vector<HRESULT> errors;
    const HRESULT hr = c.connection->AsyncRead(c.group, u32(c, 0), handles, &cancelId, &errors);
    if (FAILED(hr))
        return fail(c, hr);
    QDBusMessage r = c.msg.createReply();
    r << quint32(cancelId) << errorsOut(errors);
    return r;
}

QDBusMessage asyncWrite(CDBusCall& c)
{
    std::vector<DWORD> handles;
    QList<DBusVariant> in;
    if (FAILED(readDwords(c, 1, handles)) || FAILED(readList(c, 2, in)))
        return handlesRequired(c);
    if (handles.size() != static_cast<size_t>(in.size()))
        return mismatch(c);
    std::vector<Variant> values;
    DecodedWrites d = decodeValues(in, values);
    DWORD cancelId = 0;
    if (!d.index.empty()) {
        std::vector<HRESULT> errors;
        const HRESULT hr = c.connection->AsyncWrite(c.group, u32(c, 0), pick(handles, d.index), values, &cancelId, &errors);
        if (FAILED(hr))
            return fail(c, hr);
        d.merge(errors);
    }
    QDBusMessage r = c.msg.createReply();
    r << quint32(cancelId) << errorsOut(d.errors);
    return r;
}

QDBusMessage refresh(CDBusCall& c)
{
    const DWORD source = u16(c, 0);
    if (!validSource(source))
        return fail(c, E_INVALIDARG, QStringLiteral("source must be 1 (cache) or 2 (device)"));
    DWORD cancelId = 0;
    const HRESULT hr = c.connection->Refresh(c.group, source, u32(c, 1), &cancelId);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(quint32(cancelId));
}

QDBusMessage cancel(CDBusCall& c)
{
    const HRESULT hr = c.connection->Cancel(c.group, u32(c, 0));
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply();
}

QDBusMessage setEnable(CDBusCall& c)
{
    const HRESULT hr = c.connection->SetEnable(c.group, boolean(c, 0));
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply();
}

QDBusMessage getEnable(CDBusCall& c)
{
    BOOL enable = FALSE;
    const HRESULT hr = c.connection->GetEnable(c.group, &enable);
    return FAILED(hr) ? fail(c, hr) : c.msg.createReply(enable != FALSE);
}

// ---- Tables

constexpr char STATUS_OUT[] = "t:startTime t:currentTime t:lastUpdateTime u:serverState u:groupCount u:bandWidth "
                              "q:majorVersion q:minorVersion q:buildNumber s:vendorInfo";
constexpr char BROWSE_IN[] = "s:itemId s:continuationPoint u:maxElements u:browseFilter s:elementNameFilter "
                             "s:vendorFilter b:returnAllProperties b:returnPropertyValues au:propertyIds";
constexpr char BROWSE_OUT[] = "b:moreElements s:continuationPoint a(ssbba(uis(qv))):elements";
constexpr char PROPS_IN[] = "as:itemIds b:returnPropertyValues au:propertyIds";
constexpr char PROPS_OUT[] = "a(ia(uis(qv))):results";
constexpr char READ_IN[] = "as:itemIds au:maxAge";
constexpr char VALUES_OUT[] = "a((qv)tqi):values";
constexpr char WRITEVQT_IN[] = "as:itemIds a((qv)bqbt):vqts";
constexpr char ERRORS_OUT[] = "ai:errors";
constexpr char PACKED_SIGNAL[] = "u:transactionId u:clientGroup i:masterQuality i:masterError ay:clientHandles "
                                 "ay:dataTypes ay:values ay:timeStamps ay:qualities ay:errors as:texts";

QString signatureOf(const char* pairs)
{
    QString sig;
    for (const QString& a : QString::fromLatin1(pairs).split(u' ', Qt::SkipEmptyParts))
        sig += a.section(u':', 0, 0);
    return sig;
}

std::vector<CDBusMethod>* withSignatures(std::vector<CDBusMethod>* methods)
{
    for (CDBusMethod& m : *methods)
        m.signature = signatureOf(m.in);
    return methods;
}

QString argsXml(const char* pairs, const char* direction)
{
    QString xml;
    for (const QString& a : QString::fromLatin1(pairs).split(u' ', Qt::SkipEmptyParts)) {
        xml += QStringLiteral("      <arg name=\"%1\" type=\"%2\"").arg(a.section(u':', 1), a.section(u':', 0, 0));
        if (direction)
            xml += QStringLiteral(" direction=\"%1\"").arg(QLatin1String(direction));
        xml += QStringLiteral("/>\n");
    }
    return xml;
}

} // namespace

const CDBusInterface& DBusClassObjectInterface()
{
    static std::vector<CDBusMethod> methods{
        {"CreateInstance", "", "o:server", createInstance, {}},
        {"GetStatus", "", STATUS_OUT, getStatus, {}},
        {"Browse", BROWSE_IN, BROWSE_OUT, browse, {}},
        {"GetProperties", PROPS_IN, PROPS_OUT, getProperties, {}},
        {"Read", READ_IN, VALUES_OUT, read, {}},
        {"WriteVQT", WRITEVQT_IN, ERRORS_OUT, serverWriteVQT, {}},
    };
    static const std::vector<CDBusSignal> signalTable;
    static const CDBusInterface iface{DBUS_IFACE_CLASSOBJECT, withSignatures(&methods), &signalTable};
    return iface;
}

const CDBusInterface& DBusServerInterface()
{
    static std::vector<CDBusMethod> methods{
        {"GetStatus", "", STATUS_OUT, getStatus, {}},
        {"AddGroup",
         "s:name b:active u:requestedUpdateRate u:clientGroup i:timeBias d:percentDeadband u:localeId",
         "u:serverGroup u:revisedUpdateRate o:group", addGroup, {}},
        {"RemoveGroup", "u:serverGroup b:force", "", removeGroup, {}},
        {"GetGroupByName", "s:name", "o:group", getGroupByName, {}},
        {"GetErrorString", "i:error u:localeId", "s:text", getErrorString, {}},
        {"SetLocaleID", "u:localeId", "", setLocaleID, {}},
        {"GetLocaleID", "", "u:localeId", getLocaleID, {}},
        {"QueryAvailableLocaleIDs", "", "au:localeIds", queryAvailableLocaleIDs, {}},
        {"SetClientName", "s:name", "", setClientName, {}},
        {"Browse", BROWSE_IN, BROWSE_OUT, browse, {}},
        {"GetProperties", PROPS_IN, PROPS_OUT, getProperties, {}},
        {"Read", READ_IN, VALUES_OUT, read, {}},
        {"WriteVQT", WRITEVQT_IN, ERRORS_OUT, serverWriteVQT, {}},
        {"Release", "", "", release, {}},
        {"SetCallbackForm", "u:form", "", setCallbackForm, {}},
    };
    static const std::vector<CDBusSignal> signalTable{{"ShutdownRequest", "s:reason"}};
    static const CDBusInterface iface{DBUS_IFACE_SERVER, withSignatures(&methods), &signalTable};
    return iface;
}

const CDBusInterface& DBusGroupInterface()
{
    static std::vector<CDBusMethod> methods{
        {"GetState", "",
         "u:updateRate b:active s:name i:timeBias d:percentDeadband u:localeId u:clientGroup u:serverGroup", getState, {}},
        {"SetState", "u:requestedUpdateRate b:active i:timeBias d:percentDeadband u:localeId u:clientGroup",
         "u:revisedUpdateRate", setState, {}},
        {"SetStateMask", "u:mask", "", setStateMask, {}},
        {"SetName", "s:name", "", setName, {}},
        {"AddItems", "a(ssbuq):items", "a(uqui):results", addItems, {}},
        {"ValidateItems", "a(ssbuq):items b:blobUpdate", "a(uqui):results", validateItems, {}},
        {"RemoveItems", "au:serverHandles", ERRORS_OUT, removeItems, {}},
        {"SetActiveState", "au:serverHandles b:active", ERRORS_OUT, setActiveState, {}},
        {"SetClientHandles", "au:serverHandles au:clientHandles", ERRORS_OUT, setClientHandles, {}},
        {"SetDatatypes", "au:serverHandles aq:requestedDataTypes", ERRORS_OUT, setDatatypes, {}},
        {"SyncRead", "q:source au:serverHandles", VALUES_OUT, syncRead, {}},
        {"SyncWrite", "au:serverHandles a(qv):values", ERRORS_OUT, syncWrite, {}},
        {"ReadMaxAge", "au:serverHandles au:maxAge", VALUES_OUT, readMaxAge, {}},
        {"WriteVQT", "au:serverHandles a((qv)bqbt):vqts", ERRORS_OUT, groupWriteVQT, {}},
        {"AsyncRead", "u:transactionId au:serverHandles", "u:cancelId ai:errors", asyncRead, {}},
        {"AsyncWrite", "u:transactionId au:serverHandles a(qv):values", "u:cancelId ai:errors", asyncWrite, {}},
        {"Refresh", "q:source u:transactionId", "u:cancelId", refresh, {}},
        {"Cancel", "u:cancelId", "", cancel, {}},
        {"SetEnable", "b:enable", "", setEnable, {}},
        {"GetEnable", "", "b:enable", getEnable, {}},
    };
    static const std::vector<CDBusSignal> signalTable{
        {"DataChange", "u:transactionId u:clientGroup i:masterQuality i:masterError a(u(qv)tqi):items"},
        {"ReadComplete", "u:transactionId u:clientGroup i:masterQuality i:masterError a(u(qv)tqi):items"},
        {"WriteComplete", "u:transactionId u:clientGroup i:masterError a(ui):items"},
        {"CancelComplete", "u:transactionId u:clientGroup"},
        {"DataChangePacked", PACKED_SIGNAL},
        {"ReadCompletePacked", PACKED_SIGNAL},
    };
    static const CDBusInterface iface{DBUS_IFACE_GROUP, withSignatures(&methods), &signalTable};
    return iface;
}

const CDBusMethod* FindDBusMethod(const CDBusInterface& iface, const QString& member)
{
    for (const CDBusMethod& m : *iface.methods) {
        if (member == QLatin1String(m.name))
            return &m;
    }
    return nullptr;
}

QString DBusInterfaceXml(const CDBusInterface& iface)
{
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(QLatin1String(iface.name));
    for (const CDBusMethod& m : *iface.methods) {
        xml += QStringLiteral("    <method name=\"%1\">\n").arg(QLatin1String(m.name));
        xml += argsXml(m.in, "in");
        xml += argsXml(m.out, "out");
        xml += QStringLiteral("    </method>\n");
    }
    for (const CDBusSignal& s : *iface.signalTable) {
        xml += QStringLiteral("    <signal name=\"%1\">\n").arg(QLatin1String(s.name));
        xml += argsXml(s.args, nullptr);
        xml += QStringLiteral("    </signal>\n");
    }
    xml += QStringLiteral("  </interface>\n");
    return xml;
}
