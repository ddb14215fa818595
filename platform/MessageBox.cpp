/*
 * Routes message boxes to an installed service, or to a built-in one that prints to the error
 * stream. ShowMessage looks the service up on each call, so a replacement takes effect at the next
 * box.
 */
#include "platform/MessageBox.h"

#include <cstdio>

namespace tessel {

namespace {

MsgAnswer DefaultAnswer(MsgButtons buttons)
{
    return buttons == MsgButtons::YesNo || buttons == MsgButtons::YesNoCancel ? MsgAnswer::Yes
                                                                              : MsgAnswer::Ok;
}

// Returns at once without waiting for a user, and leaves the icon out of the printed line.
class StderrMessageBox : public MessageBoxService {
public:
    MsgAnswer Show(const std::string& text, const std::string& caption, MsgButtons buttons,
                   MsgIcon) override
    {
        std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
        return DefaultAnswer(buttons);
    }
};

StderrMessageBox g_default_service;
MessageBoxService* g_service = nullptr;

}  // namespace

void SetMessageBoxService(MessageBoxService* service)
{
    g_service = service;
}

MessageBoxService& CurrentMessageBoxService()
{
    return g_service != nullptr ? *g_service : g_default_service;
}

MsgAnswer ShowMessage(const std::string& text, const std::string& caption, MsgButtons buttons,
                      MsgIcon icon)
{
    return CurrentMessageBoxService().Show(text, caption, buttons, icon);
}

MsgAnswer RecordingMessageBox::Show(const std::string& text, const std::string& caption,
                                    MsgButtons buttons, MsgIcon icon)
{
    // Recorded before an answer is chosen, so boxes keeps the order of the calls; queued answers
    // are not checked against the buttons.
    boxes.push_back({text, caption, buttons, icon});
    if (answers.empty()) {
        return DefaultAnswer(buttons);
    }
    MsgAnswer a = answers.front();
    answers.pop_front();
    return a;
}

ScopedMessageBoxService::ScopedMessageBoxService(MessageBoxService* service)
    : m_previous(g_service)
{
    // The previous pointer may be null, which restores the default. Nested guards must end in
    // reverse order.
    g_service = service;
}

ScopedMessageBoxService::~ScopedMessageBoxService()
{
    g_service = m_previous;
}

}  // namespace tessel
