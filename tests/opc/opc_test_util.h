// Shared pieces of the OPC object tests: a running kit entry with the program's factory, a
// back-end that records every item read and write, and small client helpers.
#pragma once

#include "app/server_manager.h"
#include "device/device_server.h"
#include "kit/kit.h"
#include "opc/address_space_builder.h"
#include "opc/creator.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A back-end that answers item reads and writes with a set value and quality and records
// what reached it.
class CRecordingServer : public CDeviceServer
{
public:
    struct Call
    {
        std::string itemId;
        std::string tagName;
        Variant value;
    };

    void Answer(Variant readValue, OpcQuality quality)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_readValue = std::move(readValue);
        m_quality = quality;
    }

    OpcQuality ReadItem(const char* itemId, const char* tagName, VARIANT* value) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_reads.push_back({itemId, tagName, Variant()});
        *value = m_readValue;
        return m_quality;
    }
    OpcQuality WriteItem(const char* itemId, const char* tagName, VARIANT value) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_writes.push_back({itemId, tagName, value});
        return m_quality;
    }

    std::vector<Call> Reads() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reads;
    }
    std::vector<Call> Writes() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_writes;
    }

private:
    mutable std::mutex m_lock; // guards every field below
    Variant m_readValue;
    OpcQuality m_quality = OPCQ_GOOD;
    std::vector<Call> m_reads;
    std::vector<Call> m_writes;
};

// The kit started with the program's factory and its entry launched; the server manager
// exists. Torn down in reverse.
class KitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SOCmnKitStartup());
        CreateServerManager();
        m_entry.reset(SODaSEntry::singleton());
        ASSERT_TRUE(m_entry);
        SOCmnPointer<CCreatorDaS> creator(SOCmnNew<CCreatorDaS>());
        m_entry->installFactory(creator.get());
        m_entry->prepareServer(SOSRV_APPTYPE_OUTPROC, CLSID_BexorInstance0, nullptr, 2);
        ASSERT_TRUE(m_entry->launch());
    }

    void TearDown() override
    {
        if (m_entry) {
            SOCmnPointer<SODaSNameSpaceRoot> root0(m_entry->addressSpaceRoot(0));
            SOCmnPointer<SODaSNameSpaceRoot> root1(m_entry->addressSpaceRoot(1));
            root0->detachBranches(TRUE);
            root1->detachBranches(TRUE);
            m_entry->retireServer();
            m_entry.reset();
        }
        DestroyServerManager();
        SOCmnKitShutdown();
    }

    static std::unique_ptr<opcda::Connection> Connect(BYTE instance = 0)
    {
        std::unique_ptr<opcda::Connection> connection;
        EXPECT_EQ(opcda::Connection::create(instance, "test client", nullptr, &connection), S_OK);
        return connection;
    }

    // Inactive unless asked: no cyclic reads come between a test's own reads and writes.
    static DWORD AddGroup(opcda::Connection& connection, const char* name = "group", BOOL active = FALSE)
    {
        DWORD group = 0;
        DWORD revised = 0;
        EXPECT_EQ(connection.AddGroup(name, active, 1000, 1, 0, 0.0, 0, &group, &revised), S_OK);
        return group;
    }

    // Adds one item; returns its server handle, 0 when refused (error in *error).
    static DWORD AddItem(opcda::Connection& connection, DWORD group, const std::string& itemId,
                         HRESULT* error = nullptr, VARTYPE requested = VT_EMPTY)
    {
        opcda::ItemDef def;
        def.itemId = itemId;
        def.requestedDataType = requested;
        std::vector<opcda::ItemResult> results;
        (void)connection.AddItems(group, {def}, &results);
        if (results.size() != 1)
            return 0;
        if (error != nullptr)
            *error = results[0].error;
        return SUCCEEDED(results[0].error) ? results[0].serverHandle : 0;
    }

    SOCmnPointer<SODaSEntry> m_entry;
};
