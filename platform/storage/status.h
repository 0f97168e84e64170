// The engine's steps return a tv::Status (tv/status.h): the code, and for a damaged file what went
// wrong and where. A damaged file's first reason is kept by its File (File::firstDamage()).
#pragma once
#include "tv/status.h"
#include "tv/storage.h"

namespace tv::cfb {
using tv::DiagnosticsWanted;
using tv::kNoNumber;
using tv::kNoOffset;
using tv::Status;
}  // namespace tv::cfb
