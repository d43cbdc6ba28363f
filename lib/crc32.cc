#include "lib/crc32.h"

#include <atomic>

#include "lib/crc32_arm.h"
#include "lib/crc32_x86.h"
#include "lib/patch_layout.h"

namespace ptcore {
namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

// table[0][n] is the CRC register after shifting the byte n through it;
// table[k][n] the same followed by k zero bytes, which is what lets
// slicing-by-8 look up eight bytes independently and combine them. Made by
// the compiler, so that no call can come before them.
struct Crc32Tables {
  uint32_t table[8][256];
};

constexpr Crc32Tables MakeCrc32Tables() {
  Crc32Tables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    }
    t.table[0][n] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t n = 0; n < 256; ++n) {
      const uint32_t c = t.table[k - 1][n];
      t.table[k][n] = t.table[0][c & 0xFF] ^ (c >> 8);
    }
  }
  return t;
}

constexpr Crc32Tables kCrc32Tables = MakeCrc32Tables();
constexpr const uint32_t (&crc_tables)[8][256] = kCrc32Tables.table;

uint32_t UpdateRegisterBytewise(const uint8_t* data, size_t count, uint32_t c) {
  for (size_t i = 0; i < count; ++i) {
    c = crc_tables[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
  }
  return c;
}

#if defined(PTCORE_HAVE_CRC32_X86) || defined(PTCORE_HAVE_CRC32_ARM)
// A folding path is trusted only once it gives the reference's value on a
// buffer long enough for every one of its steps.
bool PathAgrees(Crc32Function path) {
  uint8_t sample[1000];
  for (size_t i = 0; i < sizeof sample; ++i) {
    sample[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  return path(sample, sizeof sample, 0x12345678u) ==
         UpdateCrc32Reference(sample, sizeof sample, 0x12345678u);
}
#endif

// The chosen path, null until the first call. Two threads that both find
// it null both choose, and choose the same: the store is the only write.
// The path in use (null until chosen), its name, and the test-only switch.
std::atomic<Crc32Function> selected_crc32{nullptr};
std::atomic<const char*> selected_crc32_name{"portable"};
std::atomic<bool> force_portable_crc32{false};

Crc32Function SelectCrc32Path() {
  const Crc32Path path = ChooseCrc32Path(force_portable_crc32.load());
  selected_crc32_name.store(path.name, std::memory_order_relaxed);
  selected_crc32.store(path.update, std::memory_order_release);
  return path.update;
}

// Polynomials modulo the CRC's, bit-reflected as the register holds them:
// bit 31 is x^0. a * b mod P, one bit of a at a time.
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kReflectedPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) mod P for k = 0 to 66: enough for 2^64 bytes of 8 bits.
struct PowersOfX {
  uint32_t x_to_2_to_k[67];
};

constexpr PowersOfX MakePowersOfX() {
  PowersOfX t{};
  t.x_to_2_to_k[0] = 1u << 30;  // x^1
  for (int k = 1; k < 67; ++k) {
    t.x_to_2_to_k[k] = MultiplyModP(t.x_to_2_to_k[k - 1], t.x_to_2_to_k[k - 1]);
  }
  return t;
}

constexpr PowersOfX kPowersOfX = MakePowersOfX();

}  // namespace

Crc32Path ChooseCrc32Path(bool portable_only) {
  Crc32Path chosen = {UpdateCrc32Portable, "portable"};
  if (portable_only) return chosen;
#if defined(PTCORE_HAVE_CRC32_X86)
  // The widest vectors first.
  const struct {
    bool (*runs)();
    Crc32Path path;
  } kPaths[] = {{CpuHasVpclmul512Crc32, {UpdateCrc32Vpclmul512, "vpclmul512"}},
                {CpuHasVpclmul256Crc32, {UpdateCrc32Vpclmul256, "vpclmul256"}},
                {CpuHasPclmulCrc32, {UpdateCrc32Pclmul, "pclmul"}}};
  for (const auto& candidate : kPaths) {
    if (candidate.runs() && PathAgrees(candidate.path.update)) {
      return candidate.path;
    }
  }
#elif defined(PTCORE_HAVE_CRC32_ARM)
  if (CpuHasPmullCrc32() && PathAgrees(UpdateCrc32Pmull)) {
    chosen = {UpdateCrc32Pmull, "pmull"};
  }
#endif
  return chosen;
}

uint32_t UpdateCrc32(const uint8_t* data, size_t count, uint32_t crc) {
  Crc32Function path = selected_crc32.load(std::memory_order_acquire);
  if (path == nullptr) path = SelectCrc32Path();
  return path(data, count, crc);
}

const char* SelectedCrc32Path() {
  if (selected_crc32.load(std::memory_order_acquire) == nullptr) {
    SelectCrc32Path();
  }
  return selected_crc32_name.load(std::memory_order_relaxed);
}

void ForgetCrc32Path() { selected_crc32.store(nullptr); }

void ForcePortableCrc32(bool force) { force_portable_crc32.store(force); }

uint32_t UpdateCrc32Zeros(uint64_t count, uint32_t crc) {
  // Shifting zero bits through the register multiplies it by x once per
  // bit: by x^(8 count), made of the powers x^(2^k) for count's bits.
  uint32_t c = ~crc;
  for (int k = 3; count != 0; count >>= 1, ++k) {
    if (count & 1) c = MultiplyModP(kPowersOfX.x_to_2_to_k[k], c);
  }
  return ~c;
}

uint32_t UpdateCrc32Reference(const uint8_t* data, size_t count, uint32_t crc) {
  // The register holds the complement of the running value between calls,
  // which is what lets pieces chain.
  return ~UpdateRegisterBytewise(data, count, ~crc);
}

uint32_t UpdateCrc32Portable(const uint8_t* data, size_t count, uint32_t crc) {
  uint32_t c = ~crc;
  for (; count >= 8; data += 8, count -= 8) {
    const uint32_t low = LoadU32(data) ^ c;
    const uint32_t high = LoadU32(data + 4);
    c = crc_tables[7][low & 0xFF] ^ crc_tables[6][(low >> 8) & 0xFF] ^
        crc_tables[5][(low >> 16) & 0xFF] ^ crc_tables[4][low >> 24] ^
        crc_tables[3][high & 0xFF] ^ crc_tables[2][(high >> 8) & 0xFF] ^
        crc_tables[1][(high >> 16) & 0xFF] ^ crc_tables[0][high >> 24];
  }
  return ~UpdateRegisterBytewise(data, count, c);
}

}  // namespace ptcore
