// patchapply up to the first pass: refusals, the opens, the check of the
// whole patch, the base's length and identity, the journal taken up, and
// the output opened with its space reserved.
#ifndef FILECALLS_APPLY_SETUP_H_
#define FILECALLS_APPLY_SETUP_H_

#include "filecalls/application.h"

// OpenRun's word that the run goes on: a dry run when
// app->options.check_only, otherwise the application.
constexpr int kGoOn = -1;

// Opens and checks everything before the first pass. Returns kGoOn, or the
// exit status after a message. Handles still open afterwards are left in
// *app for ApplyPatch to close.
int OpenRun(Application* app);

#endif  // FILECALLS_APPLY_SETUP_H_
