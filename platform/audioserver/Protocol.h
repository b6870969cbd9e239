#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The control channel between the audio server and its clients: one SOCK_SEQPACKET message per
// frame, each starting with {length, op, request id}. Requests carry a non-zero id that the reply
// echoes; events from the server carry id 0.
namespace vesk::audio {

inline constexpr std::uint32_t kProtocolMagic = 0x56414B53;  // 'VAKS'
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// Capabilities offered in the handshake; both sides use the intersection.
enum Capability : std::uint32_t {
    kCapSharedMemoryIO = 1u << 0,   // audio through sealed memfd regions
    kCapPrivateSelectors = 1u << 1, // plug/unplug and counters for tests and tools
};
inline constexpr std::uint32_t kServerCapabilities = kCapSharedMemoryIO | kCapPrivateSelectors;

struct FrameHeader {
    std::uint32_t length;  // whole message in bytes, header included
    std::uint32_t op;
    std::uint32_t requestId;
};
static_assert(sizeof(FrameHeader) == 12);

enum class Op : std::uint32_t {
    Hello = 1,
    GetPropertyDataSize = 2,
    GetPropertyData = 3,
    SetPropertyData = 4,
    HasProperty = 5,
    IsPropertySettable = 6,
    AddPropertyListener = 7,
    RemovePropertyListener = 8,
    StartIO = 9,
    StopIO = 10,
    Ping = 11,

    Reply = 0x100,            // server → client, echoes the request id
    PropertiesChanged = 0x101, // server → client event, request id 0
};

// Status words of the replies are the platform's four-character codes; these are the ones the
// channel itself produces.
inline constexpr std::int32_t kStatusOK = 0;
inline constexpr std::int32_t kStatusUnknownOp = 0x756E6F70;     // 'unop'
inline constexpr std::int32_t kStatusBadRequest = 0x6E6F7065;    // 'nope'
inline constexpr std::int32_t kStatusBadObject = 0x216F626A;     // '!obj'
inline constexpr std::int32_t kStatusNotRunning = 0x73746F70;    // 'stop'

struct WireAddress {
    std::uint32_t object = 0;
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
};

// How a property value or qualifier travels: raw bytes, or a string (UTF-8 on the wire, a
// string object in each process).
enum class ValueKind : std::uint32_t { None = 0, Bytes = 1, String = 2 };

struct WireValue {
    ValueKind kind = ValueKind::None;
    std::string bytes;  // raw bytes or UTF-8 text
};

// Appends native-endian fields into a message; the peer is on the same machine.
class WireWriter {
public:
    explicit WireWriter(Op op, std::uint32_t requestId) {
        buffer_.reserve(256);
        FrameHeader h {0, static_cast<std::uint32_t>(op), requestId};
        append(&h, sizeof(h));
    }
    template <typename T>
    WireWriter& put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        append(&value, sizeof(T));
        return *this;
    }
    WireWriter& putAddress(const WireAddress& a) { return put(a.object).put(a.selector).put(a.scope).put(a.element); }
    WireWriter& putValue(const WireValue& v) {
        put(static_cast<std::uint32_t>(v.kind)).put(static_cast<std::uint32_t>(v.bytes.size()));
        append(v.bytes.data(), v.bytes.size());
        return *this;
    }
    WireWriter& putBytes(const void* data, std::size_t size) {
        append(data, size);
        return *this;
    }
    // The finished frame with its length filled in.
    const std::vector<std::uint8_t>& finish() {
        auto len = static_cast<std::uint32_t>(buffer_.size());
        std::memcpy(buffer_.data(), &len, sizeof(len));
        return buffer_;
    }
    std::size_t size() const noexcept { return buffer_.size(); }

private:
    void append(const void* data, std::size_t size) {
        if (size == 0) return;
        const std::size_t old = buffer_.size();
        buffer_.resize(old + size);
        std::memcpy(buffer_.data() + old, data, size);
    }
    std::vector<std::uint8_t> buffer_;
};

// Bounds-checked reading of a payload; any read past the end marks the reader failed and
// yields zeros, so a short payload is detected once at the end of a decode.
class WireReader {
public:
    WireReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value {};
        if (size_ - pos_ < sizeof(T) || failed_) {
            failed_ = true;
            return value;
        }
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    WireAddress getAddress() {
        WireAddress a;
        a.object = get<std::uint32_t>();
        a.selector = get<std::uint32_t>();
        a.scope = get<std::uint32_t>();
        a.element = get<std::uint32_t>();
        return a;
    }
    WireValue getValue() {
        WireValue v;
        auto kind = get<std::uint32_t>();
        auto len = get<std::uint32_t>();
        if (failed_ || kind > static_cast<std::uint32_t>(ValueKind::String) || len > size_ - pos_) {
            failed_ = true;
            return {};
        }
        v.kind = static_cast<ValueKind>(kind);
        v.bytes.assign(reinterpret_cast<const char*>(data_ + pos_), len);
        pos_ += len;
        return v;
    }
    bool ok() const noexcept { return !failed_; }
    std::size_t remaining() const noexcept { return size_ - pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Payloads, one struct per request, with the decoding every side shares.
struct HelloRequest {
    std::uint32_t magic = kProtocolMagic;
    std::uint32_t version = kProtocolVersion;
    std::uint32_t capabilities = 0;
    std::int32_t pid = 0;
};
struct HelloReply {
    std::uint32_t version = kProtocolVersion;
    std::uint32_t capabilities = 0;
    std::int32_t serverPid = 0;
};

// Geometry of a started stream's exchange region, sent with its memfd.
struct StreamGeometry {
    std::uint32_t frames = 0;          // B, frames per cycle
    std::uint32_t inputChannels = 0;   // interleaved float channels per input frame
    std::uint32_t outputChannels = 0;
    std::uint32_t reserved = 0;
    std::uint64_t regionBytes = 0;
};

// The property selectors whose values are string objects, and those whose qualifier is one:
// these are turned into UTF-8 on the wire, everything else passes as bytes.
bool isStringValuedSelector(std::uint32_t selector) noexcept;
bool isStringQualifiedSelector(std::uint32_t selector) noexcept;

std::string fourCCText(std::uint32_t code);

}  // namespace vesk::audio
