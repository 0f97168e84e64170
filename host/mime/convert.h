// `trelvane convert`, built with GMime (see convert.cpp).
#pragma once
#include <cstdio>

#include "host/commands.h"

namespace host {

int RunConvertWithGmime(const Options& o, std::FILE* out, std::FILE* err);

}  // namespace host
