/*
 * Calls one reset function per service, so a switchboard added later keeps its settings through
 * ResetAll until its own call is added here.
 */
#include "tv/seams/all.h"

#include "tv/seams/com.h"
#include "tv/seams/comhost.h"
#include "tv/seams/kernel.h"
#include "tv/seams/mapi.h"
#include "tv/seams/oleaut.h"
#include "tv/seams/registry.h"
#include "tv/seams/shell.h"
#include "tv/seams/storage.h"
#include "tv/seams/timefn.h"
#include "tv/seams/user.h"

namespace tv::seams {

void ResetAll() {
  ResetCom();
  ResetKernel();
  ResetTime();
  ResetOleAut();
  ResetRegistry();
  // Assigns a default-built ShellSeams over the shared one, which also drops an installed
  // specialFolder hook.
  ResetShell();
  ResetUser();
  ResetStorage();
  ResetMapi();
  ResetComhost();
}

}  // namespace tv::seams
