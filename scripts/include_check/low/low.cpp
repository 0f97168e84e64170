#include "detail.h"
#include "low/api.h"
#include "high/app.h"  // expect: refused: low may not depend on high
