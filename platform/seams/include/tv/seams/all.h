// Every test switchboard of the platform at once (tv/seams/<service>.h holds one service each).
//
// ResetAll() puts every hook, failure setting and counter of every switchboard back to its
// default (real behaviour, counts from zero); the live counts of the messaging layer
// (MapiLiveBuffers and kin) are state, not settings, and stay. The test programs reset all
// switchboards before and after every test (tests/support), so a test sets only the seams it is
// about and never has to undo them.
#pragma once

namespace tv::seams {
void ResetAll();
}  // namespace tv::seams
