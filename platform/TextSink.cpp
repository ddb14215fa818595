/*
 * Routes diagnostic texts to one process-wide sink, falling back to the standard streams while
 * none is installed. The sink is looked up at each write, so a change takes effect with the next
 * text, and an installed sink must live until it is replaced.
 */
#include "platform/TextSink.h"

#include "platform/TextIO.h"

#include <cstdarg>
#include <cstdio>

namespace tessel {

namespace {

class StandardStreams : public TextSink {
public:
    void Write(TextStream stream, std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stream == TextStream::Output ? stdout : stderr);
    }
};

StandardStreams g_default_sink;
TextSink* g_sink = nullptr;

}  // namespace

void SetTextSink(TextSink* sink)
{
    g_sink = sink;
}

TextSink& CurrentTextSink()
{
    return g_sink != nullptr ? *g_sink : g_default_sink;
}

void WriteText(TextStream stream, std::string_view text)
{
    CurrentTextSink().Write(stream, text);
}

void WriteTextF(TextStream stream, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    // Formatted in full before the sink is called, so one call makes one record.
    const std::string text = FormatStringV(format, args);
    va_end(args);
    CurrentTextSink().Write(stream, text);
}

void RecordingTextSink::Write(TextStream stream, std::string_view text)
{
    records.push_back({stream, std::string(text)});
}

std::vector<std::string> RecordingTextSink::Texts(TextStream stream) const
{
    std::vector<std::string> texts;
    for (const Record& r : records) {
        if (r.stream == stream) {
            texts.push_back(r.text);
        }
    }
    return texts;
}

ScopedTextSink::ScopedTextSink(TextSink* sink)
    : m_previous(g_sink)
{
    g_sink = sink;
}

// Nested guards must end in reverse order, since each puts back the pointer it found.
ScopedTextSink::~ScopedTextSink()
{
    g_sink = m_previous;
}

}  // namespace tessel
