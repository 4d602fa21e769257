/*
 * Turns WireMessage objects into frames and frames back into messages. Encoding collects the
 * fields in a payload through CPut and writes the header last, because the header carries the
 * payload length. Decoding checks the header first, then lets DecodePayload read the payload
 * through CGet, a cursor that refuses to run past its end. DecodePayload and EncodeWireMessage
 * must name the fields of a type in the same order, so a change to one needs the same change in
 * the other. CWireReader applies the decoder to the front of a growing buffer.
 */
#include "codesys_wire.h"

#include <cstring>

namespace {

constexpr uint8_t MAGIC[4] = {'B', 'X', 'C', 'S'};

// Appends fields to a vector owned by the caller. Text, Bytes and Count check their limit before
// they write, so a refused field leaves no partial bytes, but the caller has to look at the
// result.
class CPut
{
public:
    explicit CPut(std::vector<uint8_t>& out) : m_out(out) {}
    void U8(uint8_t v) { m_out.push_back(v); }
    void U16(uint16_t v)
    {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v)
    {
        // Shifting fixes the byte order whatever the host uses: 0x00010203 goes out as 03 02 01
        // 00.
        for (int i = 0; i < 4; ++i)
            U8(static_cast<uint8_t>(v >> (8 * i)));
    }
    bool Text(const std::string& s)
    {
        // The receiving CGet::Text rejects a zero byte, so such a text is refused here already.
        // The limit of 255 also keeps the cast to 16 bits from cutting the length.
        if (s.size() > WIRE_MAX_NAME || s.find('\0') != std::string::npos)
            return false;
        U16(static_cast<uint16_t>(s.size()));
        m_out.insert(m_out.end(), s.begin(), s.end());
        return true;
    }
    bool Bytes(const std::vector<uint8_t>& b)
    {
        if (b.size() > WIRE_MAX_VALUE)
            return false;
        U8(static_cast<uint8_t>(b.size()));
        m_out.insert(m_out.end(), b.begin(), b.end());
        return true;
    }
    bool Count(size_t n)
    {
        if (n > WIRE_MAX_COUNT)
            return false;
        U32(static_cast<uint32_t>(n));
        return true;
    }

private:
    std::vector<uint8_t>& m_out;
};

// Reads fields from borrowed memory, which must outlive the object. m_p and m_n move together, so
// m_n is always the number of unread bytes. A failed read may have consumed part of its field,
// hence decoding stops at the first failure.
class CGet
{
public:
    CGet(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    bool U8(uint8_t& v)
    {
        if (m_n < 1)
            return Fail("field past the end");
        v = *m_p++;
        --m_n;
        return true;
    }
    bool U16(uint16_t& v)
    {
        uint8_t a, b;
        if (!U8(a) || !U8(b))
            return false;
        v = static_cast<uint16_t>(a | (b << 8));
        return true;
    }
    bool U32(uint32_t& v)
    {
        if (m_n < 4)
            return Fail("field past the end");
        // Each byte is widened before the shift; as a promoted int, a high byte of 0x80 or more
        // would be shifted into the sign bit.
        v = static_cast<uint32_t>(m_p[0]) | (static_cast<uint32_t>(m_p[1]) << 8) |
            (static_cast<uint32_t>(m_p[2]) << 16) | (static_cast<uint32_t>(m_p[3]) << 24);
        m_p += 4;
        m_n -= 4;
        return true;
    }
    bool Text(std::string& s)
    {
        uint16_t len = 0;
        if (!U16(len))
            return false;
        if (len > WIRE_MAX_NAME)
            return Fail("text too long");
        if (m_n < len)
            return Fail("text past the end");
        if (std::memchr(m_p, 0, len) != nullptr)
            return Fail("zero byte in a text");
        s.assign(reinterpret_cast<const char*>(m_p), len);
        m_p += len;
        m_n -= len;
        return true;
    }
    bool Bytes(std::vector<uint8_t>& b)
    {
        uint8_t len = 0;
        if (!U8(len))
            return false;
        if (len > WIRE_MAX_VALUE)
            return Fail("value too long");
        if (m_n < len)
            return Fail("value past the end");
        b.assign(m_p, m_p + len);
        m_p += len;
        m_n -= len;
        return true;
    }
    bool Count(uint32_t& n)
    {
        if (!U32(n))
            return false;
        // Callers resize a vector to this count, so the limit has to hold before they see it.
        if (n > WIRE_MAX_COUNT)
            return Fail("count too large");
        return true;
    }
    [[nodiscard]] bool AtEnd() const { return m_n == 0; }
    [[nodiscard]] const std::string& Error() const { return m_error; }
    // Keeps the first reason only and returns false, so that a caller can report and leave in one
    // statement.
    bool Fail(const char* why)
    {
        if (m_error.empty())
            m_error = why;
        return false;
    }

private:
    const uint8_t* m_p;
    size_t m_n;
    std::string m_error;
};

// Relies on the enum values running without a gap from Hello to Pong. A type added after Pong
// needs the upper bound moved.
bool KnownType(uint8_t t) { return t >= static_cast<uint8_t>(WireType::Hello) && t <= static_cast<uint8_t>(WireType::Pong); }

// Expects m.type to be set already. On failure m may be half filled, which is why
// DecodeWireMessage decodes into a local message.
bool DecodePayload(CGet& in, WireMessage& m)
{
    if (!in.U32(m.requestId))
        return false;
    uint32_t count = 0;
    switch (m.type) {
    case WireType::Hello:
        return in.U8(m.generation) && in.Text(m.text);
    case WireType::HelloReply:
        return in.U8(m.generation) && in.U32(m.status);
    case WireType::GetSymbols:
    case WireType::Ping:
    case WireType::Pong:
        return true;
    case WireType::Symbols: {
        uint8_t has = 0;
        if (!in.U8(has) || !in.Text(m.text) || !in.Count(count))
            return false;
        // Only 0 and 1 are accepted, the two values the encoder writes.
        if (has > 1)
            return in.Fail("bad flag");
        m.hasProject = has != 0;
        m.symbols.resize(count);
        for (WireSymbol& s : m.symbols)
            if (!in.Text(s.name) || !in.U32(s.typeCode) || !in.U32(s.size))
                return false;
        return true;
    }
    case WireType::DefineList:
        if (!in.U32(m.listId) || !in.U32(m.cycleMs) || !in.Count(count))
            return false;
        m.names.resize(count);
        for (std::string& n : m.names)
            if (!in.Text(n))
                return false;
        return true;
    case WireType::ListReply:
        return in.U32(m.listId) && in.U32(m.status);
    case WireType::DeleteList:
        return in.U32(m.listId);
    case WireType::Write:
        if (!in.Count(count))
            return false;
        m.values.resize(count);
        for (WireValue& v : m.values)
            if (!in.Text(v.name) || !in.Bytes(v.bytes))
                return false;
        return true;
    case WireType::WriteReply:
        return in.U32(m.status);
    case WireType::Values:
        if (!in.U32(m.listId) || !in.Count(count))
            return false;
        m.values.resize(count);
        for (WireValue& v : m.values)
            if (!in.U32(v.index) || !in.Bytes(v.bytes))
                return false;
        return true;
    }
    return in.Fail("unknown type");
}

} // namespace

// Writes out and a nonzero consumed only for Complete; with NeedMore or Bad the caller's message
// stays as it was.
WireDecode DecodeWireMessage(const uint8_t* data, size_t size, WireMessage& out, size_t& consumed, std::string& error)
{
    consumed = 0;
    // A wrong start is bad as soon as it shows, not only once a whole header has arrived.
    for (size_t i = 0; i < 4 && i < size; ++i)
        if (data[i] != MAGIC[i]) {
            error = "bad magic";
            return WireDecode::Bad;
        }
    // Each header check asks only for the bytes it looks at, so a wrong byte is reported without
    // waiting for the rest of the header.
    if (size >= 5 && data[4] != WIRE_VERSION) {
        error = "unknown protocol version";
        return WireDecode::Bad;
    }
    if (size >= 6 && !KnownType(data[5])) {
        error = "unknown message type";
        return WireDecode::Bad;
    }
    if (size >= 8 && (data[6] != 0 || data[7] != 0)) {
        error = "reserved header bytes set";
        return WireDecode::Bad;
    }
    if (size < WIRE_HEADER_SIZE)
        return WireDecode::NeedMore;
    const uint32_t length = static_cast<uint32_t>(data[8]) | (static_cast<uint32_t>(data[9]) << 8) |
                            (static_cast<uint32_t>(data[10]) << 16) | (static_cast<uint32_t>(data[11]) << 24);
    // Has to come before the wait for the payload, or a huge length would keep the reader
    // collecting bytes for a frame that can only be refused.
    if (length > WIRE_MAX_PAYLOAD) {
        error = "payload too long";
        return WireDecode::Bad;
    }
    // The subtraction cannot wrap, as size is at least 12 here. With size 20 and length 10, 8
    // bytes are there and the answer is NeedMore.
    if (size - WIRE_HEADER_SIZE < length)
        return WireDecode::NeedMore;

    WireMessage m;
    m.type = static_cast<WireType>(data[5]);
    // The cursor sees this frame's payload alone, so a wrong field length cannot reach into the
    // next frame.
    CGet in(data + WIRE_HEADER_SIZE, length);
    if (!DecodePayload(in, m)) {
        error = in.Error().empty() ? "bad payload" : in.Error();
        return WireDecode::Bad;
    }
    if (!in.AtEnd()) {
        error = "bytes left over in the payload";
        return WireDecode::Bad;
    }
    out = std::move(m);
    consumed = WIRE_HEADER_SIZE + length;
    return WireDecode::Complete;
}

bool EncodeWireMessage(const WireMessage& m, std::vector<uint8_t>& out)
{
    // Built apart from out, so the length is known when the header is written and a refused
    // message leaves out untouched.
    std::vector<uint8_t> payload;
    CPut p(payload);
    p.U32(m.requestId);
    bool ok = true;
    switch (m.type) {
    case WireType::Hello:
        p.U8(m.generation);
        ok = p.Text(m.text);
        break;
    case WireType::HelloReply:
        p.U8(m.generation);
        p.U32(m.status);
        break;
    case WireType::GetSymbols:
    case WireType::Ping:
    case WireType::Pong: break;
    case WireType::Symbols:
        p.U8(m.hasProject ? 1 : 0);
        ok = p.Text(m.text) && p.Count(m.symbols.size());
        for (const WireSymbol& s : m.symbols) {
            if (!ok)
                break;
            ok = p.Text(s.name);
            p.U32(s.typeCode);
            p.U32(s.size);
        }
        break;
    case WireType::DefineList:
        p.U32(m.listId);
        p.U32(m.cycleMs);
        ok = p.Count(m.names.size());
        for (const std::string& n : m.names)
            ok = ok && p.Text(n);
        break;
    case WireType::ListReply:
        p.U32(m.listId);
        p.U32(m.status);
        break;
    case WireType::DeleteList: p.U32(m.listId); break;
    case WireType::Write:
        ok = p.Count(m.values.size());
        for (const WireValue& v : m.values)
            ok = ok && p.Text(v.name) && p.Bytes(v.bytes);
        break;
    case WireType::WriteReply: p.U32(m.status); break;
    case WireType::Values:
        p.U32(m.listId);
        ok = p.Count(m.values.size());
        for (const WireValue& v : m.values) {
            if (!ok)
                break;
            p.U32(v.index);
            ok = p.Bytes(v.bytes);
        }
        break;
    default: ok = false; break;
    }
    // The total needs its own check although each field has kept its limit: 4096 names of 255
    // characters with their 2 length bytes take 1052672 bytes, more than the 1048576 allowed.
    if (!ok || payload.size() > WIRE_MAX_PAYLOAD)
        return false;
    out.insert(out.end(), MAGIC, MAGIC + 4);
    out.push_back(WIRE_VERSION);
    out.push_back(static_cast<uint8_t>(m.type));
    out.push_back(0);
    out.push_back(0);
    CPut(out).U32(static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

WireDecode CWireReader::Next(WireMessage& out, std::string& error)
{
    size_t consumed = 0;
    const WireDecode r = DecodeWireMessage(m_buffer.data(), m_buffer.size(), out, consumed, error);
    // The message holds copies of its data, so the frame can be dropped at once. NeedMore and Bad
    // leave the buffer alone; after Bad, each further call meets the same bytes and fails again.
    if (r == WireDecode::Complete)
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    return r;
}
