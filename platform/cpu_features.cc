#include "platform/cpu_features.h"

#if defined(__linux__) && (defined(__arm__) || defined(__aarch64__))
#include <sys/auxv.h>
#endif

// x86 CPUs are asked with the compiler's own checks (CPUID), which need no
// system call; ARM CPUs through the system's hardware capabilities.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLATFORM_X86 1
#endif

bool CpuHasAvx2() {
#if defined(PLATFORM_X86)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool CpuHasPclmul() {
#if defined(PLATFORM_X86)
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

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
