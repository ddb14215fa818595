#pragma once

#include "platform/File.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessel::test {

/// A fresh folder under the system's temporary folder for one test's files, named after the
/// test, the process and `name`, so parallel test processes never share one. It is removed
/// with everything in it when the object goes, also when a failed assertion ends the test.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name = "files")
        : m_path(std::filesystem::temp_directory_path() / UniqueLeaf(name))
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        std::filesystem::create_directories(m_path);
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    /// A path inside the folder; nothing is created.
    std::string Path(const std::string& leaf) const { return (m_path / leaf).string(); }
    const std::filesystem::path& Root() const { return m_path; }
    int FileCount() const
    {
        int n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_path)) {
            ++n;
        }
        return n;
    }

private:
    static std::string UniqueLeaf(const std::string& name)
    {
        static int serial = 0;
        std::string test = "outside_a_test";
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
            test = std::string(info->test_suite_name()) + "_" + info->name();
        }
        std::string leaf = "tessel_" + test + "_" + std::to_string(::getpid()) + "_" +
                           std::to_string(serial++) + "_" + name;
        for (char& c : leaf) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') {
                c = '_';  // parameterised test names carry '/'
            }
        }
        return leaf;
    }

    std::filesystem::path m_path;
};

/// A scratch folder that is also the current folder while it lives, for code that writes its
/// outputs into the current folder.
class WorkingFolder : public ScratchFolder {
public:
    explicit WorkingFolder(const std::string& name = "work")
        : ScratchFolder(name)
        , m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(Root());
    }
    ~WorkingFolder()
    {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }

private:
    std::filesystem::path m_previous;
};

/// The whole file; empty when it cannot be read.
inline std::vector<std::uint8_t> FileBytes(const std::string& path)
{
    std::vector<std::uint8_t> bytes;
    tessel::ReadWholeFile(path, bytes);
    return bytes;
}

/// Creates or truncates the file and writes the bytes.
inline void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

/// Drops the last `count` bytes of a file.
inline void TruncateFile(const std::string& path, std::size_t count)
{
    auto b = FileBytes(path);
    b.resize(b.size() - count);
    WriteFileBytes(path, b);
}

}  // namespace tessel::test
