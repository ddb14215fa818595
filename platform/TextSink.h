#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel {

enum class TextStream { Output, Error };

/// Where the diagnostic texts of long computations go (progress marks, radii, class counts):
/// standard output and the error stream by default; tests record them, benchmarks drop them.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual void Write(TextStream stream, std::string_view text) = 0;
};

/// Installs the sink that WriteText uses (not owned); nullptr restores the default, which
/// writes each text unchanged to the standard stream it names.
void SetTextSink(TextSink* sink);
TextSink& CurrentTextSink();

void WriteText(TextStream stream, std::string_view text);
/// printf-style, formatted in the "C" numeric locale.
void WriteTextF(TextStream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Keeps every text as one record, in the order written.
class RecordingTextSink : public TextSink {
public:
    struct Record {
        TextStream stream;
        std::string text;
    };

    void Write(TextStream stream, std::string_view text) override;
    /// The texts written to one stream, in order.
    std::vector<std::string> Texts(TextStream stream) const;

    std::vector<Record> records;
};

/// Drops every text.
class DiscardingTextSink : public TextSink {
public:
    void Write(TextStream, std::string_view) override {}
};

/// Installs a sink for the lifetime of the guard, restoring the previous one after.
class ScopedTextSink {
public:
    explicit ScopedTextSink(TextSink* sink);
    ~ScopedTextSink();
    ScopedTextSink(const ScopedTextSink&) = delete;
    ScopedTextSink& operator=(const ScopedTextSink&) = delete;

private:
    TextSink* m_previous;
};

}  // namespace tessel
