/*
 * Keeps two unowned global host pointers and turns a null one into a shared do-nothing host at
 * each lookup, so callers can use the reference unchecked.
 */
#include "engine/mcmcEngineHost.h"

namespace tessel {

namespace {

mcmcNullEngineHost g_null_host;
mcmcEngineHost* g_current_host = nullptr;
mcmcEngineHost* g_running_host = nullptr;

}  // namespace

void SetCurrentEngineHost(mcmcEngineHost* host)
{
    g_current_host = host;
}

void SetRunningEngineHost(mcmcEngineHost* host)
{
    g_running_host = host;
}

mcmcEngineHost& CurrentEngineHost()
{
    return g_current_host != nullptr ? *g_current_host : g_null_host;
}

mcmcEngineHost& RunningEngineHost()
{
    return g_running_host != nullptr ? *g_running_host : g_null_host;
}

// The initialisers save both pointers before the body overwrites them, so nested guards unwind to
// the outer hosts.
ScopedEngineHost::ScopedEngineHost(mcmcEngineHost* host)
    : m_current(g_current_host)
    , m_running(g_running_host)
{
    g_current_host = host;
    g_running_host = host;
}

ScopedEngineHost::~ScopedEngineHost()
{
    // Also discards any host set through the setters during the guard's lifetime.
    g_current_host = m_current;
    g_running_host = m_running;
}

}  // namespace tessel
