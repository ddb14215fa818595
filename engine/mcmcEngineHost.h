#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"

#include <string>
#include <vector>

namespace tessel {

/// What the engine and its moves ask of the workbench while a run proceeds: the move's four
/// status lines, the energy curve, repaints, the partition display and the result window. The
/// document fills it; without one installed every call does nothing.
class mcmcEngineHost {
public:
    virtual ~mcmcEngineHost() = default;

    /// The four lines of the step's move (message pane first).
    virtual void SetStatusTexts(const char* const lines[4]) = 0;
    /// A new energy trace of `count` curves, drawn from `first_step` on.
    virtual void InitCurves(const Matrix<double>* curves, int count, int first_step) = 0;
    virtual void AddCurvePoint(int curve, int step, double energy) = 0;
    /// Repaints the image window and the contour window at once.
    virtual void UpdateFirstViewsNow() = 0;
    /// Repaints every view of the document at once.
    virtual void UpdateAllViewsNow() = 0;
    /// Shows the picture the engine synthesised from the region models (the engine renders it,
    /// since rendering draws random numbers; the host only copies it into its window).
    virtual void ShowPartition(const ColorRaster<unsigned char>& picture) = 0;
    /// Opens a grey image as a new document window at (x, y) with the title and saves it as a
    /// BMP file named after the title.
    virtual void OpenResultDocument(const Matrix<unsigned char>& plane, int x, int y,
                                    const char* title) = 0;
};

/// Does nothing; the host in effect while none is installed.
class mcmcNullEngineHost : public mcmcEngineHost {
public:
    void SetStatusTexts(const char* const[4]) override {}
    void InitCurves(const Matrix<double>*, int, int) override {}
    void AddCurvePoint(int, int, double) override {}
    void UpdateFirstViewsNow() override {}
    void UpdateAllViewsNow() override {}
    void ShowPartition(const ColorRaster<unsigned char>&) override {}
    void OpenResultDocument(const Matrix<unsigned char>&, int, int, const char*) override {}
};

/// Counts and keeps every call, for tests.
class mcmcRecordingEngineHost : public mcmcEngineHost {
public:
    void SetStatusTexts(const char* const lines[4]) override
    {
        status.assign(lines, lines + 4);
        ++status_calls;
    }
    void InitCurves(const Matrix<double>*, int count, int first_step) override
    {
        curve_count = count;
        curve_first_step = first_step;
        ++init_curve_calls;
    }
    void AddCurvePoint(int, int step, double energy) override { points.push_back({step, energy}); }
    void UpdateFirstViewsNow() override { ++first_view_updates; }
    void UpdateAllViewsNow() override { ++all_view_updates; }
    void ShowPartition(const ColorRaster<unsigned char>&) override { ++partition_shows; }
    void OpenResultDocument(const Matrix<unsigned char>& plane, int, int,
                            const char* title) override
    {
        result_title = title != nullptr ? title : "";
        result_rows = plane.rows;
        result_cols = plane.cols;
    }

    struct CurvePoint {
        int step;
        double energy;
    };

    std::vector<std::string> status;
    int status_calls = 0;
    int curve_count = 0;
    int curve_first_step = 0;
    int init_curve_calls = 0;
    std::vector<CurvePoint> points;
    int first_view_updates = 0;
    int all_view_updates = 0;
    int partition_shows = 0;
    std::string result_title;
    int result_rows = 0;
    int result_cols = 0;
};

/// The document that drives the current run (status texts, curve, partition display, result)
/// and the running document (repaints during boundary diffusion). Not owned; null restores the
/// do-nothing host.
void SetCurrentEngineHost(mcmcEngineHost* host);
void SetRunningEngineHost(mcmcEngineHost* host);
mcmcEngineHost& CurrentEngineHost();
mcmcEngineHost& RunningEngineHost();

/// Installs one host as both the current and the running document for the guard's lifetime.
class ScopedEngineHost {
public:
    explicit ScopedEngineHost(mcmcEngineHost* host);
    ~ScopedEngineHost();
    ScopedEngineHost(const ScopedEngineHost&) = delete;
    ScopedEngineHost& operator=(const ScopedEngineHost&) = delete;

private:
    mcmcEngineHost* m_current;
    mcmcEngineHost* m_running;
};

}  // namespace tessel
