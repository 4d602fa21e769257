// OPC DA result codes, qualities, access rights and the other numbers of the OPC DA
// interfaces (data sources, browse filters, server states, group state mask), with their
// official values. Used by the kit, its client interface and the program.
#pragma once

#include "win/hresult.h"
#include "win/types.h"

// Results (OPC DA 2.05 / 3.0).
inline constexpr HRESULT OPC_E_INVALIDHANDLE = hresult(0xC0040001);
inline constexpr HRESULT OPC_E_BADTYPE = hresult(0xC0040004);
inline constexpr HRESULT OPC_E_PUBLIC = hresult(0xC0040005);
inline constexpr HRESULT OPC_E_BADRIGHTS = hresult(0xC0040006);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = hresult(0xC0040007);
inline constexpr HRESULT OPC_E_INVALIDITEMID = hresult(0xC0040008);
inline constexpr HRESULT OPC_E_INVALIDFILTER = hresult(0xC0040009);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = hresult(0xC004000A);
inline constexpr HRESULT OPC_E_RANGE = hresult(0xC004000B);
inline constexpr HRESULT OPC_E_DUPLICATENAME = hresult(0xC004000C);
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = hresult(0x0004000D);
inline constexpr HRESULT OPC_S_CLAMP = hresult(0x0004000E);
inline constexpr HRESULT OPC_S_INUSE = hresult(0x0004000F);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = hresult(0xC0040010);
inline constexpr HRESULT OPC_E_NOTFOUND = hresult(0xC0040011);
inline constexpr HRESULT OPC_E_INVALID_PID = hresult(0xC0040203);
inline constexpr HRESULT OPC_E_DEADBANDNOTSET = hresult(0xC0040400);
inline constexpr HRESULT OPC_E_DEADBANDNOTSUPPORTED = hresult(0xC0040401);
inline constexpr HRESULT OPC_E_NOBUFFERING = hresult(0xC0040402);
inline constexpr HRESULT OPC_E_INVALIDCONTINUATIONPOINT = hresult(0xC0040403);
inline constexpr HRESULT OPC_S_DATAQUEUEOVERFLOW = hresult(0x00040404);
inline constexpr HRESULT OPC_E_RATENOTSET = hresult(0xC0040405);
inline constexpr HRESULT OPC_E_NOTSUPPORTED = hresult(0xC0040406);

// CONNECT_E_NOCONNECTION (win/hresult.h): the client has no callback connection
// (asynchronous calls without a callback sink).

// Qualities: the two high bits of the low byte are the main state, the next four the
// substatus, the two low bits the limit.
inline constexpr WORD OPC_QUALITY_MASK = 0xC0;
inline constexpr WORD OPC_STATUS_MASK = 0xFC;
inline constexpr WORD OPC_LIMIT_MASK = 0x03;
inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;
inline constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
inline constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
inline constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr WORD OPC_QUALITY_WAITING_FOR_INITIAL_DATA = 0x20;
inline constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
inline constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
inline constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
inline constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;
inline constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;

// Access rights of an item.
inline constexpr DWORD OPC_READABLE = 1;
inline constexpr DWORD OPC_WRITEABLE = 2;

// Data sources of a synchronous read or a refresh.
inline constexpr DWORD OPC_DS_CACHE = 1;
inline constexpr DWORD OPC_DS_DEVICE = 2;

// Browse filters (IOPCBrowse::Browse).
inline constexpr DWORD OPC_BROWSE_FILTER_ALL = 1;
inline constexpr DWORD OPC_BROWSE_FILTER_BRANCHES = 2;
inline constexpr DWORD OPC_BROWSE_FILTER_ITEMS = 3;

// Server states (GetStatus).
inline constexpr DWORD OPC_STATUS_RUNNING = 1;
inline constexpr DWORD OPC_STATUS_FAILED = 2;
inline constexpr DWORD OPC_STATUS_NOCONFIG = 3;
inline constexpr DWORD OPC_STATUS_SUSPENDED = 4;
inline constexpr DWORD OPC_STATUS_TEST = 5;
inline constexpr DWORD OPC_STATUS_COMM_FAULT = 6;

// The standard item properties the kit answers itself.
inline constexpr DWORD OPC_PROPERTY_DATATYPE = 1;
inline constexpr DWORD OPC_PROPERTY_VALUE = 2;
inline constexpr DWORD OPC_PROPERTY_QUALITY = 3;
inline constexpr DWORD OPC_PROPERTY_TIMESTAMP = 4;
inline constexpr DWORD OPC_PROPERTY_ACCESS_RIGHTS = 5;
inline constexpr DWORD OPC_PROPERTY_SCAN_RATE = 6;

// Group SetState mask: which fields of a SetState call apply.
inline constexpr DWORD OPC_GROUPSTATE_UPDATERATE = 0x01;
inline constexpr DWORD OPC_GROUPSTATE_ACTIVE = 0x02;
inline constexpr DWORD OPC_GROUPSTATE_TIMEBIAS = 0x04;
inline constexpr DWORD OPC_GROUPSTATE_DEADBAND = 0x08;
inline constexpr DWORD OPC_GROUPSTATE_LOCALE = 0x10;
inline constexpr DWORD OPC_GROUPSTATE_CLIENTHANDLE = 0x20;
inline constexpr DWORD OPC_GROUPSTATE_ALL = 0x3F;

// Locales the kit converts values and texts with (the Windows numbers).
inline constexpr LCID SOCMN_LOCALE_NEUTRAL = 0x0000;
inline constexpr LCID SOCMN_LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID SOCMN_LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID SOCMN_LOCALE_ENGLISH_US = 0x0409;

// Wait without end (the Windows INFINITE).
inline constexpr DWORD SOCMN_INFINITE = 0xFFFFFFFF;

// True when the quality's main state is good.
inline constexpr bool OPCQualityIsGood(WORD quality) { return (quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD; }
