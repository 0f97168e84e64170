// A private header of the lower library.
#pragma once
#include "bottom.h"
