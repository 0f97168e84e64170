/*
 * Holds the process-wide set of hooks, built empty on first use.
 */
#include "tv/seams/comhost.h"

namespace tv::seams {
ComhostSeams& comhost() {
  static ComhostSeams s;
  return s;
}
}  // namespace tv::seams
