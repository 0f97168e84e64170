#include <string>
#include "high/app.h"
#include "low/api.h"
#include "detail.h"  // expect: refused: a private header of low
#include "../low/include/low/api.h"  // expect: refused: climbs out of the folder
