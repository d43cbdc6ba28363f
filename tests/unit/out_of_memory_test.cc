// A run whose working memory cannot be had: the file calls tell the hook
// that says "out of memory" the caller's `user`, so that a program's
// --json object still carries those words, and its one line is the
// program's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "include/patchtools.h"
#include "patchapply/apply_patch.h"
#include "patchmake/make_patch.h"
#include "tests/unit/temp_dir.h"

// The replacements below pair operator new with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// While set, every allocation of a run's working memory (a few MiB, had in
// one piece) fails; the small ones of messages and names do not.
std::atomic<bool> refusing{false};
constexpr size_t kRefusedSize = 1 << 20;

void* Allocate(size_t size) {
  if (refusing.load() && size >= kRefusedSize) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// The working memory's buffers each start a cache line: it is had through
// the aligned forms.
void* AllocateAligned(size_t size, std::align_val_t alignment) {
  if (refusing.load() && size >= kRefusedSize) return nullptr;
  const size_t align = static_cast<size_t>(alignment);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

}  // namespace

void* operator new(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  void* p = AllocateAligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

std::string Printed(std::FILE* file) {
  std::fflush(file);
  std::string text(static_cast<size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  EXPECT_EQ(std::fread(&text[0], 1, text.size(), file), text.size());
  std::fclose(file);
  return text;
}

class OutOfMemoryTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // A patch of no records for a 4-byte target, and its base.
    std::string patch(8, '\0');
    patch[0] = 4;
    patch_ = MakeFile("patch", patch);
    base_ = MakeFile("base", "base");
    target_ = MakeFile("target", "targ");
  }
  void TearDown() override {
    refusing.store(false);
    TempDir::TearDown();
  }
  std::string patch_, base_, target_;
};

// What the hook was told, kept apart from `user`, which it may not be.
void* told_user = nullptr;
int told_out_of_memory = 0;

TEST_F(OutOfMemoryTest, FileCallsTellTheHookTheCallersUser) {
  for (const bool making : {false, true}) {
    SCOPED_TRACE(making ? "pt_make_file_hooked" : "pt_apply_file_hooked");
    told_user = nullptr;
    told_out_of_memory = 0;
    int messages = 0;
    pt_file_options options;
    std::memset(&options, 0, sizeof options);
    options.struct_size = sizeof options;
    options.user = &messages;
    options.message = [](void* user, const char*) {
      ++*static_cast<int*>(user);
    };
    pt_file_hooks hooks = PT_FILE_HOOKS_INIT;
    hooks.out_of_memory = [](void* user) {
      told_user = user;
      ++told_out_of_memory;
    };
    pt_file_result result = PT_FILE_RESULT_INIT;
    const std::string output = Path(making ? "made" : "applied");
    refusing.store(true);
    const int status =
        making
            ? pt_make_file_hooked(target_.c_str(), base_.c_str(),
                                  output.c_str(), &options, &hooks, &result)
            : pt_apply_file_hooked(base_.c_str(), patch_.c_str(),
                                   output.c_str(), &options, &hooks, &result);
    refusing.store(false);
    EXPECT_EQ(status, PT_E_MEMORY);
    EXPECT_EQ(told_out_of_memory, 1);
    EXPECT_EQ(told_user, &messages);
    EXPECT_EQ(messages, 0);
  }
}

// The object's message is the one line's words, as after any failure.
TEST_F(OutOfMemoryTest, JsonOfTheProgramsSaysOutOfMemory) {
  for (const bool making : {false, true}) {
    SCOPED_TRACE(making ? "patchmake" : "patchapply");
    std::FILE* const out = std::tmpfile();
    std::FILE* const err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    Console console(making ? "patchmake" : "patchapply", err);
    const std::string output = Path(making ? "made" : "applied");
    int status = 0;
    refusing.store(true);
    if (making) {
      MakeOptions options;
      options.json = true;
      options.out = out;
      options.err = err;
      status = MakePatch(&console, target_.c_str(), base_.c_str(),
                         output.c_str(), options);
    } else {
      ApplyOptions options;
      options.json = true;
      options.out = out;
      status = ApplyPatch(&console, base_.c_str(), patch_.c_str(),
                          output.c_str(), options);
    }
    refusing.store(false);
    EXPECT_EQ(status, 1);
    const std::string object = Printed(out);
    EXPECT_NE(object.find("\"ok\": false"), std::string::npos) << object;
    EXPECT_NE(object.find("\"message\": \"out of memory\""), std::string::npos)
        << object;
    EXPECT_EQ(Printed(err),
              std::string(console.program()) + ": out of memory\n");
  }
}

}  // namespace
