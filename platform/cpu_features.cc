#include "platform/cpu_features.h"

#if defined(__linux__) && (defined(__arm__) || defined(__aarch64__))
#include <sys/auxv.h>
#endif

bool CpuHasNeon() {
#if defined(__aarch64__)
  return true;
#elif defined(__linux__) && defined(__arm__)
  return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
#else
  return false;
#endif
}

bool CpuHasPmull() {
#if defined(__linux__) && defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}
