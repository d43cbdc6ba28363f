// HintSequentialRead on Windows. The system's own hint,
// FILE_FLAG_SEQUENTIAL_SCAN, can only be given when a file is opened, so there
// is nothing to do here.
#include "platform/win32_api.h"

void HintSequentialRead(HANDLE /*file*/) {}
