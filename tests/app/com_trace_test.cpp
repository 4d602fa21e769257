// The component layers' lines reach the program's trace: a failed control call is an error
// entry with its dispatch id, a class that is not registered an info entry.
#include "afx/afx.h"
#include "app/com_trace.h"
#include "com/com.h"
#include "kit/trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Checks that lines of the component layers come out of the program's trace with the right level,
// group and text. The fixture is itself a trace receiver: SetUp opens the masks, registers it and
// installs the bridge, a test then provokes one line, and receiveTrace stores it for Lines to copy
// out. TearDown detaches the sink and the receiver before it restores the masks, because the trace
// is a singleton that outlives the fixture.
class ComTraceTest : public ::testing::Test, public SOCmnTraceReceiver
{
protected:
    struct Line
    {
        DWORD level;
        DWORD group;
        std::string text;
    };

    void SetUp() override
    {
        m_masks = SOCmnTrace::singleton()->levelMasks();
        // Errors, warnings and infos of this one group pass. The zero keeps debug lines out, which
        // would upset the count of exactly one line.
        SOCmnTrace::singleton()->setLevelMasks(SOCMNTRACE_G_USER1, SOCMNTRACE_G_USER1, SOCMNTRACE_G_USER1, 0);
        SOCmnTrace::singleton()->addReceiver(this);
        InstallComTrace();
    }
    void TearDown() override
    {
        SetComTraceSink(nullptr);
        SOCmnTrace::singleton()->removeReceiver(this);
        SOCmnTrace::singleton()->setLevelMasks(m_masks.error, m_masks.warning, m_masks.info, m_masks.debug);
    }
    void receiveTrace(DWORD level, DWORD group, const char* line) override
    {
        std::lock_guard guard(m_lock);
        m_lines.push_back({level, group, line});
    }
    std::vector<Line> Lines()
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

    SOCmnTraceMasks m_masks;
    std::mutex m_lock; // guards m_lines
    std::vector<Line> m_lines;
};

TEST_F(ComTraceTest, FailedControlCallIsAnErrorEntryWithItsDispid)
{
    CWnd noControl;
    // Starts at 7, so the 0 expected below must have been written by the failed call.
    LONG result = 7;
    noControl.InvokeHelper(42, DISPATCH_METHOD, VT_I4, &result, nullptr);
    EXPECT_EQ(result, 0);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, SOCMNTRACE_L_ERR);
    EXPECT_EQ(lines[0].group, SOCMNTRACE_G_USER1);
    EXPECT_NE(lines[0].text.find(COM_TRACE_OBJECT_ID), std::string::npos) << lines[0].text;
    // The blank after the number keeps a longer id such as 421 from matching.
    EXPECT_NE(lines[0].text.find("dispid 42 "), std::string::npos) << lines[0].text;
    // The code is E_FAIL in hexadecimal.
    EXPECT_NE(lines[0].text.find("0x80004005"), std::string::npos) << lines[0].text;
}

TEST_F(ComTraceTest, ClassNotRegisteredIsAnInfoEntry)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IUnknown* object = nullptr;
    const CLSID missing = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A0ED}");
    EXPECT_EQ(CoCreateInstance(missing, CLSCTX_INPROC_SERVER, &object), REGDB_E_CLASSNOTREG);
    CoUninitialize();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, SOCMNTRACE_L_INF);
    EXPECT_NE(lines[0].text.find("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A0ED} is not registered"), std::string::npos)
        << lines[0].text;
}

} // namespace
