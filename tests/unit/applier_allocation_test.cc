// Not one allocation from pt_applier_init to pt_finish, nor in the maker,
// the record iterator or the header peek: operator new and malloc are
// counted while they run. (Under AddressSanitizer, which brings its own
// malloc, only operator new is counted.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "include/patchtools.h"
#include "tests/unit/library_support.h"

// The replacements below pair operator new with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

void Count() {
  if (counting.load()) ++allocations;
}

}  // namespace

void* operator new(size_t size) {
  Count();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  Count();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_MALLOC 1
#endif

#if defined(__GLIBC__) && !defined(SANITIZER_MALLOC)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
}
#endif

namespace {

// Callbacks that allocate nothing themselves: the output is sized first.
struct FixedTarget {
  const Bytes* base;
  Bytes* output;
  int checkpoints = 0;
  static int Read(void* user, uint64_t offset, void* buf, size_t n,
                  size_t* got) {
    const Bytes& base = *static_cast<FixedTarget*>(user)->base;
    *got =
        offset >= base.size() ? 0 : std::min<uint64_t>(n, base.size() - offset);
    std::memcpy(buf, base.data() + offset, *got);
    return 0;
  }
  static int Write(void* user, uint64_t offset, const void* bytes, size_t n) {
    std::memcpy(static_cast<FixedTarget*>(user)->output->data() + offset, bytes,
                n);
    return 0;
  }
  static int SetLength(void*, uint64_t) { return 0; }
  static int Checkpoint(void* user, uint64_t, uint64_t) {
    ++static_cast<FixedTarget*>(user)->checkpoints;
    return 0;
  }
};

struct Counted {
  Counted() {
    allocations = 0;
    counting = true;
  }
  ~Counted() { counting = false; }
};

TEST(Allocations, NoneWhileApplyingMakingOrReading) {
  Bytes base(200000), target;
  for (size_t i = 0; i < base.size(); ++i)
    base[i] = static_cast<uint8_t>(i * 13);
  target = base;
  for (size_t i = 0; i < target.size(); i += 97) target[i] ^= 0x40;
  target.resize(210000, 9);
  const Bytes classic =
      ClassicPatch(target.size(), RecordsBetween(base, target));
  const Bytes checked = CheckedPatch(classic, base, target);
  Bytes output(target.size());
  Bytes made(checked.size() + 100);
  std::vector<uint8_t> applier_memory(pt_applier_size() + 65536);
  std::vector<uint8_t> maker_memory(pt_maker_size());
  std::vector<uint8_t> records_memory(pt_records_size());
  FixedTarget fixed{&base, &output};
  pt_target_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.struct_size = sizeof ops;
  ops.read = FixedTarget::Read;
  ops.write = FixedTarget::Write;
  ops.set_length = FixedTarget::SetLength;
  ops.checkpoint = FixedTarget::Checkpoint;
  struct Sink {
    Bytes* out;
    size_t used;
  } sink{&made, 0};
  auto write_patch = [](void* user, const void* bytes, size_t n) {
    Sink* s = static_cast<Sink*>(user);
    if (s->used + n > s->out->size()) return 1;
    std::memcpy(s->out->data() + s->used, bytes, n);
    s->used += n;
    return 0;
  };
  uint32_t crc = 0;
  uint32_t made_crc = 0;
  int records = 0;
  {
    const Counted counted;
    for (const unsigned flags : {0u, unsigned{PT_IN_PLACE}}) {
      pt_applier* a = nullptr;
      const pt_apply_options options = {sizeof options, flags, 0, 0, 0};
      ASSERT_EQ(pt_applier_init(applier_memory.data(), applier_memory.size(),
                                &ops, &fixed, &options, &a),
                PT_OK);
      for (size_t at = 0; at < checked.size(); at += 1000) {
        ASSERT_EQ(pt_feed(a, checked.data() + at,
                          std::min<size_t>(1000, checked.size() - at), nullptr),
                  PT_OK);
      }
      ASSERT_EQ(pt_finish(a, &crc), PT_OK);
    }
    pt_maker* m = nullptr;
    pt_make_options options = {sizeof options, PT_MAKE_CHECKED, target.size(),
                               base.size(),    Crc(base),       Crc(target)};
    ASSERT_EQ(pt_maker_init(maker_memory.data(), maker_memory.size(), &options,
                            write_patch, &sink, &m),
              PT_OK);
    ASSERT_EQ(
        pt_make_feed(m, target.data(), base.size(), base.data(), base.size()),
        PT_OK);
    ASSERT_EQ(pt_make_feed(m, target.data() + base.size(),
                           target.size() - base.size(), nullptr, 0),
              PT_OK);
    ASSERT_EQ(pt_make_finish(m, &made_crc), PT_OK);
    pt_records* it = nullptr;
    ASSERT_EQ(pt_records_init(records_memory.data(), records_memory.size(),
                              checked.data(), checked.size(), &it),
              PT_OK);
    pt_record record;
    while (pt_records_next(it, &record) == PT_OK) ++records;
    pt_patch_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(pt_peek_header(checked.data(), checked.size(), &info), PT_OK);
  }
  EXPECT_EQ(allocations.load(), 0);
  // And the work was done.
  EXPECT_EQ(crc, Crc(target));
  EXPECT_TRUE(output == target);
  EXPECT_EQ(made_crc, Crc(target));
  EXPECT_GT(records, 2000);
  EXPECT_GT(fixed.checkpoints, 2);
  // The counter counts: a vector allocates.
  {
    const Counted counted;
    std::vector<int> v(10);
    EXPECT_EQ(v.size(), 10u);
  }
  EXPECT_GT(allocations.load(), 0);
}

}  // namespace
