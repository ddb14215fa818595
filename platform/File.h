#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tessel {

/// Binary file in the manner the system's readers and writers expect: open for reading or
/// create (truncating) for writing, then raw or little-endian field-by-field transfers.
/// Fields are always encoded byte by byte, never as a dump of an in-memory struct.
class File {
public:
    enum class Mode { Read, Create };

    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    /// False when the file cannot be opened (or created); nothing is reported.
    bool Open(const std::string& path, Mode mode);
    void Close();
    bool IsOpen() const { return m_file != nullptr; }

    /// Length in bytes of the open file, -1 when unknown.
    std::int64_t Length() const;

    /// Reads up to n bytes; returns the count read (short at the end of the file).
    std::size_t Read(void* buffer, std::size_t n);
    /// True only when exactly n bytes were read.
    bool ReadExact(void* buffer, std::size_t n) { return Read(buffer, n) == n; }
    bool Write(const void* buffer, std::size_t n);

    // Little-endian fields; a read returns false on a short read and leaves `value` unchanged.
    bool ReadU8(std::uint8_t& value);
    bool ReadU16(std::uint16_t& value);
    bool ReadU32(std::uint32_t& value);
    bool ReadI16(std::int16_t& value);
    bool ReadI32(std::int32_t& value);
    bool ReadF32(float& value);
    bool ReadF64(double& value);
    bool WriteU8(std::uint8_t value);
    bool WriteU16(std::uint16_t value);
    bool WriteU32(std::uint32_t value);
    bool WriteI16(std::int16_t value);
    bool WriteI32(std::int32_t value);
    bool WriteF32(float value);
    bool WriteF64(double value);

private:
    std::FILE* m_file = nullptr;
};

/// Reads a whole file; false when it cannot be opened or read completely.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes);

// Little-endian encoding into and out of byte buffers, for readers that parse a file image.
inline std::uint16_t LoadU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t LoadU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t LoadI32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(LoadU32(p));
}
inline void StoreU16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreU32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline void StoreI32(std::uint8_t* p, std::int32_t v)
{
    StoreU32(p, static_cast<std::uint32_t>(v));
}

}  // namespace tessel
