// The lowest layer of the lower library: it may not reach up into the layers above it.
#pragma once
#include "detail.h"  // expect: refused: detail lies above bottom
