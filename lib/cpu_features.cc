#include "lib/cpu_features.h"

#if defined(__linux__) && (defined(__arm__) || defined(__aarch64__))
#include <sys/auxv.h>
#endif

// x86 CPUs are asked with the compiler's own checks (CPUID), which need no
// system call; ARM CPUs through the system's hardware capabilities.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PLATFORM_X86 1
#include <cpuid.h>
#endif

namespace ptcore {

#if defined(PLATFORM_X86)
namespace {

struct X86Features {
  bool vpclmul_avx2 = false;
  bool vpclmul_avx512 = false;
};

// CPUID says what the CPU has; XCR0 whether the system saves the registers
// that the vector instructions use (a CPU's AVX is unusable without it).
X86Features AskX86() {
  X86Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool pclmul = (c & (1u << 1)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  const bool osxsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  if (!pclmul || !sse41 || !osxsave || !avx) return f;
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = (b & (1u << 5)) != 0;
  const bool avx512f = (b & (1u << 16)) != 0;
  const bool avx512bw = (b & (1u << 30)) != 0;
  const bool avx512vl = (b & (1u << 31)) != 0;
  const bool vpclmul = (c & (1u << 10)) != 0;
  // XGETBV with ECX = 0: the state components that the system enables.
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  const bool ymm_saved = (xcr0_low & 0x6u) == 0x6u;    // SSE and AVX
  const bool zmm_saved = (xcr0_low & 0xE6u) == 0xE6u;  // and opmask, ZMM
  f.vpclmul_avx2 = vpclmul && avx2 && ymm_saved;
  f.vpclmul_avx512 = vpclmul && avx512f && avx512bw && avx512vl && zmm_saved;
  return f;
}

// Asked again on every call, which only the once-only choices of the fast
// paths make: no state to share between threads.
X86Features X86() { return AskX86(); }

}  // namespace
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

bool CpuHasVpclmulAvx2() {
#if defined(PLATFORM_X86)
  return X86().vpclmul_avx2;
#else
  return false;
#endif
}

bool CpuHasVpclmulAvx512() {
#if defined(PLATFORM_X86)
  return X86().vpclmul_avx512;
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

}  // namespace ptcore
