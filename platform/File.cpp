/*
 * Wraps a C stdio handle that is closed on reopening and on destruction. Typed reads and writes
 * pass through ReadLittle and WriteLittle, which move one byte at a time, so the file's layout
 * does not depend on the host's byte order. Signed and floating-point fields travel as the
 * unsigned integer of the same width.
 */
#include "platform/File.h"

#include <cstring>

namespace tessel {

File::~File()
{
    Close();
}

bool File::Open(const std::string& path, Mode mode)
{
    // An object can be reopened; the earlier handle is closed first, even if the new open then
    // fails.
    Close();
    m_file = std::fopen(path.c_str(), mode == Mode::Read ? "rb" : "wb");
    return m_file != nullptr;
}

void File::Close()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

std::int64_t File::Length() const
{
    if (m_file == nullptr) {
        return -1;
    }
    // The size is found by seeking to the end, so the position is saved here and put back before
    // the next transfer.
    long here = std::ftell(m_file);
    if (here < 0 || std::fseek(m_file, 0, SEEK_END) != 0) {
        return -1;
    }
    long end = std::ftell(m_file);
    std::fseek(m_file, here, SEEK_SET);
    return end;
}

std::size_t File::Read(void* buffer, std::size_t n)
{
    // Zero bytes count as read even with no file open, so ReadExact of 0 succeeds.
    if (m_file == nullptr || n == 0) {
        return 0;
    }
    return std::fread(buffer, 1, n, m_file);
}

bool File::Write(const void* buffer, std::size_t n)
{
    if (m_file == nullptr) {
        return false;
    }
    // An empty write succeeds without using the buffer; otherwise a partial write is a failure.
    return n == 0 || std::fwrite(buffer, 1, n, m_file) == n;
}

namespace {

template <class U>
bool ReadLittle(File& f, U& value)
{
    std::uint8_t b[sizeof(U)];
    if (!f.ReadExact(b, sizeof(U))) {
        return false;
    }
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        // Bytes 34 12 in hex build 0x0034, then 0x1234. Widening each byte to U before the shift
        // keeps the high bytes of 64-bit values.
        v = static_cast<U>(v | (static_cast<U>(b[i]) << (8 * i)));
    }
    value = v;
    return true;
}

template <class U>
bool WriteLittle(File& f, U value)
{
    std::uint8_t b[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        // The cast keeps the low eight bits, so 0x1234 is written as 34, then 12.
        b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return f.Write(b, sizeof(U));
}

}  // namespace

bool File::ReadU8(std::uint8_t& value)
{
    return ReadLittle(*this, value);
}
bool File::ReadU16(std::uint16_t& value)
{
    return ReadLittle(*this, value);
}
bool File::ReadU32(std::uint32_t& value)
{
    return ReadLittle(*this, value);
}

bool File::ReadI16(std::int16_t& value)
{
    std::uint16_t u;
    if (!ReadU16(u)) {
        return false;
    }
    value = static_cast<std::int16_t>(u);
    return true;
}

bool File::ReadI32(std::int32_t& value)
{
    std::uint32_t u;
    if (!ReadU32(u)) {
        return false;
    }
    value = static_cast<std::int32_t>(u);
    return true;
}

bool File::ReadF32(float& value)
{
    std::uint32_t u;
    if (!ReadU32(u)) {
        return false;
    }
    // Copies the bit pattern rather than converting the number, so NaN payloads and signed zeros
    // are kept.
    std::memcpy(&value, &u, sizeof value);
    return true;
}

bool File::ReadF64(double& value)
{
    std::uint64_t u;
    if (!ReadLittle(*this, u)) {
        return false;
    }
    std::memcpy(&value, &u, sizeof value);
    return true;
}

bool File::WriteU8(std::uint8_t value)
{
    return WriteLittle(*this, value);
}
bool File::WriteU16(std::uint16_t value)
{
    return WriteLittle(*this, value);
}
bool File::WriteU32(std::uint32_t value)
{
    return WriteLittle(*this, value);
}
bool File::WriteI16(std::int16_t value)
{
    return WriteU16(static_cast<std::uint16_t>(value));
}
bool File::WriteI32(std::int32_t value)
{
    return WriteU32(static_cast<std::uint32_t>(value));
}

bool File::WriteF32(float value)
{
    std::uint32_t u;
    std::memcpy(&u, &value, sizeof u);
    return WriteU32(u);
}

bool File::WriteF64(double value)
{
    std::uint64_t u;
    std::memcpy(&u, &value, sizeof u);
    return WriteLittle(*this, u);
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes)
{
    File f;
    if (!f.Open(path, File::Mode::Read)) {
        return false;
    }
    std::int64_t length = f.Length();
    if (length < 0) {
        return false;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
    // An empty file passes this check and yields an empty vector.
    if (!f.ReadExact(data.data(), data.size())) {
        return false;
    }
    // Swapped in only after a complete read, so the caller's bytes survive a failure.
    bytes.swap(data);
    return true;
}

}  // namespace tessel
