/*
 * Defines the shared progress control pointer, which starts out null.
 */
#include "platform/ProgressCtrl.h"

tessel::ProgressCtrl* g_pProgressCtrl = nullptr;
