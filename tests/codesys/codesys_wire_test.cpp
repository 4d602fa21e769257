// The wire protocol between PLCHandlerDll and the simulated runtime: every message type
// round-trips, every limit holds, and no mutation of a valid stream makes the decoder read
// past its input, allocate beyond the limits or accept what it cannot encode back.
#include "codesys_wire.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// EXPECT_TRUE records a failed encode without stopping, so the caller still gets whatever is in
// the buffer. The ASSERT forms return from the function without a value, so they cannot be used in
// one that returns a vector.
std::vector<uint8_t> Encode(const WireMessage& m)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(EncodeWireMessage(m, out));
    return out;
}

// Builds one deterministic message per type, so a test can call it again later and compare the
// result with what was decoded. Only fields that the type carries are filled. A field set here but
// not put on the wire would come back at its default and break the equality check. Types without a
// case carry just the request id.
WireMessage Sample(WireType type)
{
    WireMessage m;
    m.type = type;
    m.requestId = 77;
    switch (type) {
    case WireType::Hello: m.generation = 2; m.text = "Bexor"; break;
    case WireType::HelloReply: m.generation = 3; m.status = 1; break;
    case WireType::Symbols:
        m.hasProject = true;
        m.text = "Plant";
        m.symbols = {{"PLC_PRG.EB0", 3, 1}, {".ANIN2", 4, 2}};
        break;
    case WireType::DefineList: m.listId = 4; m.cycleMs = 10; m.names = {"a", "__MIO.MIO_IB[0]"}; break;
    case WireType::ListReply: m.listId = 4; m.status = 0; break;
    case WireType::DeleteList: m.listId = 9; break;
    case WireType::Write: m.values = {{0, "PLC_PRG.EB0", {0x2A}}, {0, ".ANIN5", {0x34, 0x12}}}; break;
    case WireType::WriteReply: m.status = 1; break;
    // Rows are identified by number here and the name stays empty, whereas the Write sample uses
    // names and leaves the number at 0.
    case WireType::Values: m.listId = 4; m.values = {{0, "", {1}}, {7, "", {0xFF, 0xFF}}}; break;
    default: break;
    }
    return m;
}

// The list is written out by hand, so a new message type is covered by the round trip, stream and
// mutation tests only once it is added here, with a case in Sample if it carries more than the
// request id.
const WireType kTypes[] = {WireType::Hello,      WireType::HelloReply, WireType::GetSymbols, WireType::Symbols,
                           WireType::DefineList, WireType::ListReply,  WireType::DeleteList, WireType::Write,
                           WireType::WriteReply, WireType::Values,     WireType::Ping,       WireType::Pong};

} // namespace

TEST(CodesysWire, EveryTypeRoundTripsAndEveryPrefixNeedsMore)
{
    for (WireType type : kTypes) {
        const WireMessage m = Sample(type);
        const std::vector<uint8_t> bytes = Encode(m);
        WireMessage back;
        size_t used = 0;
        std::string error;
        ASSERT_EQ(DecodeWireMessage(bytes.data(), bytes.size(), back, used, error), WireDecode::Complete)
            << static_cast<int>(type) << " " << error;
        EXPECT_EQ(used, bytes.size());
        EXPECT_EQ(back, m);
        // Every cut, from zero bytes to one short of the full message, must ask for more input.
        // Reporting Bad here would make a receiver reject a message that simply arrived in pieces.
        for (size_t n = 0; n < bytes.size(); ++n)
            EXPECT_EQ(DecodeWireMessage(bytes.data(), n, back, used, error), WireDecode::NeedMore)
                << static_cast<int>(type) << " prefix " << n;
    }
}

struct BadCase
{
    // Becomes the suffix of the generated test name, so it must be unique and valid in a
    // googletest name.
    const char* name;
    // A plain function pointer is enough because the lambdas in the rows capture nothing.
    std::vector<uint8_t> (*make)();
};

// Builds the 12-byte header alone: four magic bytes, version, type, two reserved zeros and the
// payload length with its low byte first. A length of 300 becomes 0x2C, 0x01, 0, 0. The length is
// not checked against what a row appends, so each row must keep the two in step.
std::vector<uint8_t> Header(uint8_t type, uint32_t length)
{
    return {'B', 'X', 'C', 'S', WIRE_VERSION, type, 0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

class CodesysWireBad : public testing::TestWithParam<BadCase>
{
};

TEST_P(CodesysWireBad, IsRefusedWithAReason)
{
    const std::vector<uint8_t> bytes = GetParam().make();
    WireMessage m;
    // Starts at a nonzero value so that the final check proves the decoder itself resets it on
    // refusal.
    size_t used = 1;
    std::string error;
    EXPECT_EQ(DecodeWireMessage(bytes.data(), bytes.size(), m, used, error), WireDecode::Bad);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(used, 0u);
}

// The rows for magic, version, type, reserved bytes and oversized payload supply no payload at
// all, so the decoder must answer Bad from what it has instead of NeedMore. The other rows deliver
// the full announced payload, which leaves its content as the only reason to refuse.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodesysWireBad,
    testing::Values(
        BadCase{"WrongMagic", [] { return std::vector<uint8_t>{'H', 'T', 'T', 'P'}; }},
        BadCase{"WrongVersion",
                [] {
                    auto b = Header(11, 4);
                    b[4] = 2;
                    return b;
                }},
        BadCase{"UnknownType", [] { return Header(99, 4); }},
        BadCase{"ReservedBytesSet",
                [] {
                    auto b = Header(11, 4);
                    b[7] = 1;
                    return b;
                }},
        BadCase{"PayloadBeyondLimit", [] { return Header(11, WIRE_MAX_PAYLOAD + 1); }},
        BadCase{"PayloadWithoutRequestId",
                [] {
                    auto b = Header(11, 2);
                    b.insert(b.end(), {0, 0});
                    return b;
                }},
        BadCase{"BytesLeftOver",
                [] {
                    // The request id takes four of the five bytes and this type has no further
                    // fields, so the trailing 9 belongs to nothing.
                    auto b = Header(11, 5);
                    b.insert(b.end(), {1, 0, 0, 0, 9});
                    return b;
                }},
        BadCase{"TextLongerThanItsLimit",
                [] {
                    // The payload is request id, a one-byte generation, a two-byte text length and
                    // the text. 0x2C, 0x01 is 300, and all 300 characters are present, so only the
                    // text limit can cause the refusal.
                    auto b = Header(1, 4 + 1 + 2 + 300);
                    b.insert(b.end(), {1, 0, 0, 0, 2, 0x2C, 0x01});
                    b.insert(b.end(), 300, 'a');
                    return b;
                }},
        BadCase{"TextRunsPastPayload",
                [] {
                    // The text claims five bytes while the payload holds one more.
                    auto b = Header(1, 4 + 1 + 2 + 1);
                    b.insert(b.end(), {1, 0, 0, 0, 2, 5, 0, 'a'});
                    return b;
                }},
        BadCase{"ZeroByteInsideAText",
                [] {
                    auto b = Header(1, 4 + 1 + 2 + 2);
                    b.insert(b.end(), {1, 0, 0, 0, 2, 2, 0, 'a', 0});
                    return b;
                }},
        BadCase{"CountBeyondLimit",
                [] {
                    auto b = Header(7 + 1, 4 + 4);
                    b.insert(b.end(), {1, 0, 0, 0, 0x01, 0x10, 0, 0}); // Write with 4097 values
                    return b;
                }},
        BadCase{"HugeCountInSmallPayload",
                [] {
                    // The count is 0x1000, or 4096, but the 12-byte payload ends right after it.
                    // The count must therefore be weighed against the bytes that remain.
                    auto b = Header(10, 4 + 4 + 4);
                    b.insert(b.end(), {1, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x10, 0, 0}); // 4096 values, none there
                    return b;
                }},
        BadCase{"ValueLongerThanEightBytes",
                [] {
                    // One row with number 0 and length 9, followed by all nine bytes, so the
                    // length is the only thing wrong.
                    auto b = Header(10, 4 + 4 + 4 + 4 + 1 + 9);
                    b.insert(b.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9});
                    b.insert(b.end(), 9, 0);
                    return b;
                }},
        BadCase{"ProjectFlagNeitherZeroNorOne",
                [] {
                    // If 2 were read as true, it would encode back as 1 and the bytes would no
                    // longer match.
                    auto b = Header(4, 4 + 1 + 2 + 4);
                    b.insert(b.end(), {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0});
                    return b;
                }}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(CodesysWire, EncoderRefusesWhatBreaksALimit)
{
    std::vector<uint8_t> out;
    WireMessage m = Sample(WireType::Hello);
    m.text.assign(256, 'x');
    EXPECT_FALSE(EncodeWireMessage(m, out));
    m = Sample(WireType::Write);
    m.values[0].bytes.assign(9, 1);
    EXPECT_FALSE(EncodeWireMessage(m, out));
    m = Sample(WireType::DefineList);
    m.names.assign(WIRE_MAX_COUNT + 1, "n");
    EXPECT_FALSE(EncodeWireMessage(m, out));
    // The buffer is shared by all three calls, and a refused message must not leave partial output
    // in it.
    EXPECT_TRUE(out.empty());
}

TEST(CodesysWire, ReaderSplitsAStreamFedByteByByte)
{
    std::vector<uint8_t> stream;
    for (WireType type : kTypes) {
        const auto bytes = Encode(Sample(type));
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    CWireReader reader;
    size_t seen = 0;
    for (uint8_t b : stream) {
        reader.Feed(&b, 1);
        WireMessage m;
        std::string error;
        // Drains the reader after each byte. A Bad result also ends this loop, and then shows up
        // as a short count at the end.
        while (reader.Next(m, error) == WireDecode::Complete) {
            // Guards the array index below in case the reader yields more messages than were sent.
            ASSERT_LT(seen, std::size(kTypes));
            EXPECT_EQ(m, Sample(kTypes[seen]));
            ++seen;
        }
    }
    EXPECT_EQ(seen, std::size(kTypes));
    EXPECT_FALSE(reader.Pending());
}

// Mutations of valid streams: flipped, inserted, removed and overwritten bytes, cut streams
// and random garbage. Whatever the decoder accepts must encode back to the same bytes.
TEST(CodesysWire, MutatedStreamsNeverCrashAndAcceptOnlyWhatTheyCanEncode)
{
    // The fixed seed makes every run produce the same mutations, so a failure can be repeated.
    std::mt19937 random(20261217);
    std::vector<std::vector<uint8_t>> seeds;
    for (WireType type : kTypes)
        seeds.push_back(Encode(Sample(type)));
    int accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // Earlier edits may have emptied the buffer, and a modulo by zero is undefined.
            // Position 0 still works for the insert and the cut, while the other edits at a
            // position check for an empty buffer themselves.
            const size_t at = bytes.empty() ? 0 : random() % bytes.size();
            switch (random() % 6) {
            case 0:
                if (!bytes.empty())
                    bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
            case 2:
                if (!bytes.empty())
                    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 3:
                if (!bytes.empty())
                    bytes[at] = static_cast<uint8_t>(random());
                break;
            // The position lies below the current size, so a cut of a non-empty buffer removes at
            // least one byte.
            case 4: bytes.resize(at); break;
            default:
                // Discards the seed and any earlier edits in favour of 0 to 63 random bytes.
                bytes.assign(random() % 64, 0);
                for (auto& b : bytes)
                    b = static_cast<uint8_t>(random());
                break;
            }
        }
        WireMessage m;
        size_t used = 0;
        std::string error;
        const WireDecode r = DecodeWireMessage(bytes.data(), bytes.size(), m, used, error);
        if (r != WireDecode::Complete) {
            // Holds for both NeedMore and Bad: nothing is consumed unless a whole message was
            // decoded.
            ASSERT_EQ(used, 0u);
            continue;
        }
        ++accepted;
        // Must come before the comparison below, which forms an iterator from this count.
        ASSERT_LE(used, bytes.size());
        std::vector<uint8_t> again;
        ASSERT_TRUE(EncodeWireMessage(m, again));
        // Only the consumed front part is compared, since an edit can leave extra bytes behind a
        // complete message.
        ASSERT_EQ(again, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used)));
    }
    // Some mutations (a changed request id, a changed value byte) stay valid messages.
    EXPECT_GT(accepted, 0);
}
