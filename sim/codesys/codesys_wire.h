// The wire protocol between PLCHandlerDll and the simulated CoDeSys runtime.
//
// Every message is a frame: a 12-byte header, then the payload.
//   offset 0  4 bytes  magic "BXCS"
//   offset 4  1 byte   protocol version (WIRE_VERSION)
//   offset 5  1 byte   message type (WireType)
//   offset 6  2 bytes  0
//   offset 8  4 bytes  payload length, at most WIRE_MAX_PAYLOAD
// Numbers are little-endian. The payload begins with a u32 request id (a reply carries the id
// of its request; pushed values carry 0). Texts are a u16 length (at most WIRE_MAX_NAME) and
// that many bytes, without a terminator and without a zero byte inside; values are a u8 length
// (at most WIRE_MAX_VALUE) and the bytes; counts are u32 and at most WIRE_MAX_COUNT. A payload
// holds exactly its fields: bytes left over make the message bad.
//
// Both ends decode with DecodeWireMessage. A bad message (wrong magic, version or type, a
// length or count beyond its limit, a field that runs past the payload, bytes left over) and a
// connection that ends inside a frame close that connection; the peer writes one trace line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint8_t WIRE_VERSION = 1;
inline constexpr size_t WIRE_HEADER_SIZE = 12;
inline constexpr uint32_t WIRE_MAX_PAYLOAD = 1u << 20;
inline constexpr size_t WIRE_MAX_NAME = 255;
inline constexpr uint32_t WIRE_MAX_COUNT = 4096;
inline constexpr size_t WIRE_MAX_VALUE = 8;

enum class WireType : uint8_t {
    Hello = 1,        // client: generation, client name
    HelloReply = 2,   // runtime: generation, status
    GetSymbols = 3,   // client
    Symbols = 4,      // runtime: project, symbols
    DefineList = 5,   // client: list id, cycle ms, names
    ListReply = 6,    // runtime: list id, status
    DeleteList = 7,   // client: list id
    Write = 8,        // client: names and values
    WriteReply = 9,   // runtime: status
    Values = 10,      // runtime: list id, changed values by index
    Ping = 11,        // client
    Pong = 12,        // runtime
};

struct WireSymbol
{
    std::string name;
    uint32_t typeCode = 0;
    uint32_t size = 0;
    friend bool operator==(const WireSymbol&, const WireSymbol&) = default;
};

struct WireValue
{
    uint32_t index = 0;      // Values: the variable's position in its list
    std::string name;        // Write: the variable's name
    std::vector<uint8_t> bytes;
    friend bool operator==(const WireValue&, const WireValue&) = default;
};

// One message; only the fields of its type are encoded.
struct WireMessage
{
    WireType type = WireType::Ping;
    uint32_t requestId = 0;
    uint8_t generation = 0;        // Hello, HelloReply: 2 (V2.3) or 3 (V3)
    uint32_t status = 0;           // HelloReply, ListReply, WriteReply: 0 success
    uint32_t listId = 0;           // DefineList, ListReply, DeleteList, Values
    uint32_t cycleMs = 0;          // DefineList
    bool hasProject = false;       // Symbols
    std::string text;              // Hello: client name; Symbols: project name
    std::vector<std::string> names;      // DefineList
    std::vector<WireSymbol> symbols;     // Symbols
    std::vector<WireValue> values;       // Write (name, bytes), Values (index, bytes)
    friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

enum class WireDecode {
    Complete, // one message decoded; consumed says how many bytes it took
    NeedMore, // the bytes end inside a frame
    Bad,      // the bytes are no valid message; error says why
};

// Decodes the first message of data. Never reads past size, never allocates more than the
// limits allow.
[[nodiscard]] WireDecode DecodeWireMessage(const uint8_t* data, size_t size, WireMessage& out, size_t& consumed,
                                           std::string& error);

// The frame of a message. False (and nothing appended) when a field breaks a limit.
[[nodiscard]] bool EncodeWireMessage(const WireMessage& message, std::vector<uint8_t>& out);

// Receives frames from a byte stream: Feed appends, Next takes one message at a time.
class CWireReader
{
public:
    void Feed(const uint8_t* data, size_t size) { m_buffer.insert(m_buffer.end(), data, data + size); }
    // Complete with the next message, NeedMore, or Bad (the stream is unusable from then on).
    WireDecode Next(WireMessage& out, std::string& error);
    // True while part of a frame waits for more bytes.
    [[nodiscard]] bool Pending() const { return !m_buffer.empty(); }

private:
    std::vector<uint8_t> m_buffer;
};
