// Kit-internal: the state of the server entry.
#pragma once

#include "kit/entry.h"
#include "kit/worker.h"

struct SOSrvEntry::Impl {
    struct ClassRecord {
        bool defined = false;
        GUID clsid{};
        SOSrvClassIdentity identity;
    };

    // Guards every field below except the workers' own state.
    mutable std::mutex lock;
    ClassRecord classes[SOSRV_MAX_SERVER_INSTANCES];
    BYTE prepared = 0;
    bool preparedOnce = false;
    DWORD appType = SOSRV_APPTYPE_OUTPROC;
    HINSTANCE module = nullptr;
    DWORD coInit = 0;
    bool securitySet = false;
    DWORD authnLevel = 0;
    DWORD impLevel = 0;
    std::string vendor;
    WORD major = 0, minor = 0, build = 0;
    DWORD checkPeriod = 0;
    DWORD checkFlag = 0;
    DWORD checkTimeout = 0;
    ULONGLONG nextCheck = 0;
    SOSrvEventHandler* handler = nullptr; // with a reference
    SODaSCreator* factory = nullptr;      // with a reference
    DWORD minimumRate = 10;
    SODaSNameSpaceRoot* roots[SOSRV_MAX_SERVER_INSTANCES] = {};
    SOSrvObjectRoot* objectRoot = nullptr;  // with a reference
    SODaSServer* publicGroups = nullptr;    // with a reference
    bool running = false;
    bool everLaunched = false;
    bool classObjectsOffered = false;
    ULONGLONG startTime = 0;
    std::vector<SOSrvEntryListener*> listeners;
    std::string programPath;
    std::atomic<LONG> comObjects{0};

    std::unique_ptr<SOCmnWorker> main;
    std::unique_ptr<SOCmnWorker> pool;
};
