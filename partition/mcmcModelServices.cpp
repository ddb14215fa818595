/*
 * Keeps one program-wide services pointer, null at first; setting it hands back the previous
 * value, which ScopedModelServices later puts back.
 */
#include "partition/mcmcModelServices.h"

namespace {

mcmcModelServices* g_model_services = nullptr;

}  // namespace

namespace tessel {

mcmcModelServices* SetModelServices(mcmcModelServices* services)
{
    mcmcModelServices* previous = g_model_services;
    g_model_services = services;
    return previous;
}

mcmcModelServices* ModelServices()
{
    return g_model_services;
}

}  // namespace tessel
