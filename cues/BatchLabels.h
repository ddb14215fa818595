#pragma once

/// Searches along a row of a label map, several labels a step: the passes over a batch's
/// scratch map cross long stretches of labels outside the batch and runs of one label.

/// Whether a label lies in a batch of labels low .. low + span: its unsigned difference from
/// low is at most span (exact for every int, as the difference maps the ints one to one onto
/// the unsigned).
inline bool InLabelBatch(int label, unsigned low, unsigned span)
{
    return static_cast<unsigned>(label) - low <= span;
}

/// The first column from c before end whose label lies in the batch low .. low + span; end
/// when there is none.
int NextLabelInBatch(const int* labels, int c, int end, unsigned low, unsigned span);

/// The first column from c before end whose label is not `label`; end when there is none.
int LabelRunEnd(const int* labels, int c, int end, int label);
