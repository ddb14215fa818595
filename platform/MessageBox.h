#pragma once

#include <deque>
#include <string>
#include <vector>

namespace tessel {

enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MsgIcon { None, Error, Warning, Information, Question };
enum class MsgAnswer { Ok, Cancel, Yes, No };

/// Where the system's message boxes go: the Qt backend shows real dialogs, tests record them.
/// Boxes have no owner window; the caller's code waits for the answer.
class MessageBoxService {
public:
    virtual ~MessageBoxService() = default;
    virtual MsgAnswer Show(const std::string& text, const std::string& caption, MsgButtons buttons,
                           MsgIcon icon) = 0;
};

/// Installs the service that ShowMessage uses (not owned); nullptr restores the default,
/// which prints the box to the error stream and answers Ok (or Yes).
void SetMessageBoxService(MessageBoxService* service);
MessageBoxService& CurrentMessageBoxService();

MsgAnswer ShowMessage(const std::string& text, const std::string& caption,
                      MsgButtons buttons = MsgButtons::Ok, MsgIcon icon = MsgIcon::None);

/// Records every box and answers from a queue (then the default answer of the buttons).
class RecordingMessageBox : public MessageBoxService {
public:
    struct Box {
        std::string text;
        std::string caption;
        MsgButtons buttons;
        MsgIcon icon;
    };

    MsgAnswer Show(const std::string& text, const std::string& caption, MsgButtons buttons,
                   MsgIcon icon) override;

    std::vector<Box> boxes;
    std::deque<MsgAnswer> answers;
};

/// Installs a service for the lifetime of the guard, restoring the previous one after.
class ScopedMessageBoxService {
public:
    explicit ScopedMessageBoxService(MessageBoxService* service);
    ~ScopedMessageBoxService();
    ScopedMessageBoxService(const ScopedMessageBoxService&) = delete;
    ScopedMessageBoxService& operator=(const ScopedMessageBoxService&) = delete;

private:
    MessageBoxService* m_previous;
};

}  // namespace tessel
