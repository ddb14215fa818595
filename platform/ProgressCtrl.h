#pragma once

#include <vector>

namespace tessel {

/// A progress bar that long work reports to (the status bar's in the workbench).
class ProgressCtrl {
public:
    virtual ~ProgressCtrl() = default;
    virtual void SetRange(int low, int high) = 0;
    virtual void SetPos(int pos) = 0;
    virtual void ShowWindow(bool show) = 0;
};

/// Records every call, for tests.
class RecordingProgressCtrl : public ProgressCtrl {
public:
    enum class Kind { Range, Pos, Show };
    struct Event {
        Kind kind;
        int a;  // low, position, or 1/0 for shown/hidden
        int b;  // high (ranges only)
        bool operator==(const Event&) const = default;
    };

    void SetRange(int low, int high) override { events.push_back({Kind::Range, low, high}); }
    void SetPos(int pos) override { events.push_back({Kind::Pos, pos, 0}); }
    void ShowWindow(bool show) override { events.push_back({Kind::Show, show ? 1 : 0, 0}); }

    std::vector<Event> events;
};

}  // namespace tessel

/// The main frame's first status-bar progress control; null until the document sets it
/// before it starts texture work. Users check it for null.
extern tessel::ProgressCtrl* g_pProgressCtrl;

namespace tessel {

/// Points g_pProgressCtrl at a control for the guard's lifetime, then restores it.
class ScopedProgressCtrl {
public:
    explicit ScopedProgressCtrl(ProgressCtrl* ctrl)
        : m_previous(g_pProgressCtrl)
    {
        g_pProgressCtrl = ctrl;
    }
    ~ScopedProgressCtrl() { g_pProgressCtrl = m_previous; }
    ScopedProgressCtrl(const ScopedProgressCtrl&) = delete;
    ScopedProgressCtrl& operator=(const ScopedProgressCtrl&) = delete;

private:
    ProgressCtrl* m_previous;
};

}  // namespace tessel
