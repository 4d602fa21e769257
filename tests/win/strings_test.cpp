// The string table: lookup by id and LoadString's buffer rules.
#include "win/strings.h"

#include "resource.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The %u is part of the stored text: the lookup returns it unformatted.
const std::string kClients =
    "%u application(s) are connected to Bexor.\nPlease quit the client application(s) before you close Bexor.";

TEST(StringTable, TextsKeepTheirEscapes)
{
    EXPECT_EQ(LoadStringText(IDS_CLIENTS_STILL_CONNECTED), kClients);
    EXPECT_EQ(LoadStringText(IDS_HELP_ON), "Help on \"%s\"");
    EXPECT_EQ(LoadStringText(AFX_IDS_APP_TITLE), "Marlo Sorvanic Bexor");
}

TEST(StringTable, UnknownIdIsEmpty)
{
    EXPECT_EQ(LoadStringText(1), "");
    EXPECT_FALSE(FindString(1));
    // Filled beforehand, so the empty result proves that a null was written even though the id is
    // unknown.
    char buf[8] = "garbage";
    EXPECT_EQ(LoadString(1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

struct BufferCase
{
    const char* name;
    int size;
    int expected; // result, and bytes before the null
};

class LoadStringBuffer : public ::testing::TestWithParam<BufferCase>
{
};

TEST_P(LoadStringBuffer, CutsToSizeMinusOneAndTerminates)
{
    const BufferCase& c = GetParam();
    // Four guard bytes follow the buffer: size 10 allocates 14, and bytes 10 to 13 must stay '#'.
    // The max gives size 0 a valid pointer too, and then all 5 bytes must stay untouched.
    std::vector<char> buf(static_cast<std::size_t>(std::max(c.size, 1)) + 4, '#');
    int n = LoadString(IDS_CLIENTS_STILL_CONNECTED, buf.data(), c.size);
    EXPECT_EQ(n, c.expected);
    // With size 0 there is no null to stop at, so the buffer can't be read as a string.
    if (c.size > 0) {
        EXPECT_EQ(std::string(buf.data()), kClients.substr(0, static_cast<std::size_t>(c.expected)));
    }
    // Nothing beyond the buffer is touched.
    for (std::size_t i = static_cast<std::size_t>(std::max(c.size, 0)); i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], '#') << "byte " << i;
    }
}

// Must stay below kClients: both are set at start-up in the order they appear here.
const int kLen = static_cast<int>(kClients.size());
// The sizes sit around the point where text and null just fit: kLen loses the last character, kLen
// + 1 loses none. The text is ASCII, so a cut here is never moved back to a character boundary.
const BufferCase kBufferCases[] = {
    {"size_0_writes_nothing", 0, 0},
    {"size_1_holds_only_the_null", 1, 0},
    {"size_10_cuts", 10, 9},
    {"one_byte_short_cuts_the_last", kLen, kLen - 1},
    {"exact_fit", kLen + 1, kLen},
    {"larger", kLen + 50, kLen},
};

INSTANTIATE_TEST_SUITE_P(StringTable, LoadStringBuffer, ::testing::ValuesIn(kBufferCases),
                         [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

TEST(StringTable, NullBufferIsRefused)
{
    EXPECT_EQ(LoadString(IDS_HELP_ON, nullptr, 100), 0);
    char buf[4];
    // This overload takes a module handle first, null here. Four bytes hold three characters and
    // the null.
    EXPECT_EQ(LoadString(nullptr, IDS_HELP_ON, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "Hel");
}

TEST(StringTable, CutsNeverSplitAUtf8Character)
{
    const std::string text = "Gr\xC3\xBC\xC3\x9F"; // "Gruess" with u-umlaut and sharp s, 6 bytes
    char buf[8];
    // The third byte would be the first half of the umlaut, so the copy backs up to 2 and returns
    // the shortened length.
    EXPECT_EQ(CopyTextToBuffer(text, buf, 4), 2); // room for 3 bytes: the umlaut would be cut
    EXPECT_STREQ(buf, "Gr");
    // Room for 4 bytes ends exactly after the umlaut, so nothing more is dropped.
    EXPECT_EQ(CopyTextToBuffer(text, buf, 5), 4);
    EXPECT_EQ(std::string(buf), text.substr(0, 4));
    EXPECT_EQ(CopyTextToBuffer(text, buf, 7), 6);
    EXPECT_EQ(std::string(buf), text);
}

} // namespace
