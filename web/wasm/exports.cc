// The core's calls as WebAssembly exports for web/patchtools.js. The core
// itself is built from lib/ unchanged; this file only gives it memory and
// callbacks. Everything lives in static memory of fixed size (no malloc):
// the module's memory stays the same whatever the files' sizes.
//
// The base's reads and the result's writes go out to JavaScript, whose
// Blob reads and stream writes are asynchronous: the build runs binaryen's
// asyncify over this module so that those two imports may suspend the
// applier in the middle of pt_feed or pt_finish and resume it when the
// bytes have come.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "files/checked_patch.h"
#include "files/failure_text.h"
#include "files/patch_validation.h"
#include "include/patchtools.h"

#define WASM_EXPORT(name) extern "C" __attribute__((export_name(#name)))
#define WASM_IMPORT(name) \
  __attribute__((import_module("env"), import_name(#name)))

extern "C" {
// The base's bytes at `offset` into buf: *got set to how many (fewer than n
// only at the base's end). Offsets are doubles: exact to 2^53 bytes.
WASM_IMPORT(read_base)
int js_read_base(double offset, void* buf, size_t n, size_t* got);
// The result's n bytes at `offset`, in increasing order.
WASM_IMPORT(write_result)
int js_write_result(double offset, const void* bytes, size_t n);
// The patch that the maker writes, front to back.
WASM_IMPORT(write_patch)
int js_write_patch(const void* bytes, size_t n);
}

namespace {

// The applier's window: 1 MiB, as for files.
constexpr size_t kWindow = 1u << 20;
// Where JavaScript puts the bytes it passes in (patch, target, base).
constexpr size_t kStaging = 1u << 20;

// The applier takes what is left after its object for its window.
alignas(16) unsigned char applier_memory[64 * 1024 + kWindow];
alignas(16) unsigned char maker_memory[256 * 1024];
alignas(16) unsigned char staging[2][kStaging];
// asyncify's saved stack: two words (its start and end), then the space.
alignas(16) uint32_t asyncify_data[2 + 4096];

pt_applier* applier = nullptr;
pt_maker* maker = nullptr;
pt_patch_info info = PT_PATCH_INFO_INIT;
uint32_t crc_out = 0;

int ReadBase(void*, uint64_t offset, void* buf, size_t n, size_t* got) {
  return js_read_base(static_cast<double>(offset), buf, n, got);
}

int WriteResult(void*, uint64_t offset, const void* bytes, size_t n) {
  return js_write_result(static_cast<double>(offset), bytes, n);
}

// The maker's output, counted and summed: a checked patch's trailer
// gives the classic part's length and CRC-32.
uint64_t patch_length = 0;
uint32_t patch_crc = 0;

int WritePatch(void*, const void* bytes, size_t n) {
  patch_length += n;
  patch_crc = pt_crc32(patch_crc, bytes, n);
  return js_write_patch(bytes, n);
}

double Info(int which) {
  switch (which) {
    case 0:
      return info.checked;
    case 1:
      return static_cast<double>(info.target_length);
    case 2:
      return static_cast<double>(info.header_length);
    case 3:
      return static_cast<double>(info.base_length);
    case 4:
      return info.base_crc;
    case 5:
      return info.target_crc;
  }
  return 0;
}

}  // namespace

WASM_EXPORT(staging) unsigned char* Staging(int which) {
  return staging[which & 1];
}
WASM_EXPORT(asyncify_data) uint32_t* AsyncifyData() {
  asyncify_data[0] = reinterpret_cast<uintptr_t>(&asyncify_data[2]);
  asyncify_data[1] = reinterpret_cast<uintptr_t>(&asyncify_data[2 + 4096]);
  return asyncify_data;
}

WASM_EXPORT(strerror) const char* StrError(int status) {
  return pt_strerror(status);
}
WASM_EXPORT(crc32) uint32_t Crc32(uint32_t crc, int which, size_t n) {
  return pt_crc32(crc, staging[which & 1], n);
}

// The header in the first n staged bytes; the fields through info_field.
WASM_EXPORT(peek) int Peek(size_t n) {
  info = PT_PATCH_INFO_INIT;
  return pt_peek_header(staging[0], n, &info);
}
WASM_EXPORT(info_field) double InfoField(int which) { return Info(which); }

// ---- The applier, into a new output.
WASM_EXPORT(apply_start) int ApplyStart(unsigned flags) {
  pt_target_ops ops = PT_TARGET_OPS_INIT;
  ops.read = ReadBase;
  ops.write = WriteResult;
  pt_apply_options options = PT_APPLY_OPTIONS_INIT;
  options.flags = flags;
  applier = nullptr;
  return pt_applier_init(applier_memory, sizeof applier_memory, &ops, nullptr,
                         &options, &applier);
}
// Feeds n staged patch bytes (staging buffer `which`).
WASM_EXPORT(apply_feed) int ApplyFeed(int which, size_t n) {
  return pt_feed(applier, staging[which & 1], n, nullptr);
}
WASM_EXPORT(apply_finish) int ApplyFinish() {
  crc_out = 0;
  return pt_finish(applier, &crc_out);
}
WASM_EXPORT(result_crc) uint32_t ResultCrc() { return crc_out; }

// ---- The maker. Lengths come as doubles (exact to 2^53).
WASM_EXPORT(make_start)
int MakeStart(unsigned flags, double target_length, double base_length,
              uint32_t base_crc, uint32_t target_crc) {
  pt_make_options options = PT_MAKE_OPTIONS_INIT;
  options.flags = flags;
  options.target_length = static_cast<uint64_t>(target_length);
  options.base_length = static_cast<uint64_t>(base_length);
  options.base_crc = base_crc;
  options.target_crc = target_crc;
  maker = nullptr;
  patch_length = 0;
  patch_crc = 0;
  return pt_maker_init(maker_memory, sizeof maker_memory, &options, WritePatch,
                       nullptr, &maker);
}
// n staged target bytes (buffer 0) beside base_n staged base bytes (1).
WASM_EXPORT(make_feed) int MakeFeed(size_t n, size_t base_n) {
  return pt_make_feed(maker, staging[0], n, staging[1], base_n);
}
WASM_EXPORT(make_finish) int MakeFinish() {
  crc_out = 0;
  return pt_make_finish(maker, &crc_out);
}

// ---- The check of the whole patch before anything is written, in the
// steps and words of patchapply's (filecalls/patch_check.cc), over a patch
// that comes in pieces: its first bytes and, for a checked patch, its last
// 24 (the trailer) first, then the classic part front to back.
namespace {

struct PatchCheck {
  bool checked = false;
  EnvelopeHeader envelope;
  uint8_t trailer[kEnvelopeTrailerSize] = {};
  uint64_t part_end = 0;  // where the classic part ends in the file
  uint64_t fed = 0;       // classic bytes given so far
  uint32_t crc = 0;       // and their CRC-32
  alignas(ClassicPartCheck) unsigned char part_memory[sizeof(ClassicPartCheck)];
  ClassicPartCheck* part = nullptr;
};

PatchCheck check;
std::string message;
std::string patch_name;

int Refuse(const std::string& text) {
  message = text;
  return 0;
}

std::string EnvelopeFault(EnvelopeVerdict verdict) {
  return Format("damaged patch '%s': %s", patch_name.c_str(),
                DescribeEnvelopeVerdict(verdict));
}

}  // namespace

// JavaScript passes a name as UTF-8 in staging buffer 1.
WASM_EXPORT(set_patch_name) void SetPatchName(size_t n) {
  patch_name.assign(reinterpret_cast<const char*>(staging[1]), n);
}
WASM_EXPORT(message_bytes) const char* MessageBytes() {
  return message.c_str();
}
WASM_EXPORT(message_length) size_t MessageLength() { return message.size(); }

// The patch's first min(48, length) bytes at staging[0], its last 24 at
// staging[0] + 64 when it is that long. 0: refused (message_bytes says
// why); 1: give the classic part from file position 0; 2: a checked
// patch whose envelope is sound, give the classic part from position 40.
WASM_EXPORT(check_start) int CheckStart(size_t head_count, double length) {
  const uint8_t* head = staging[0];
  const uint64_t file_length = static_cast<uint64_t>(length);
  if (check.part != nullptr) check.part->~ClassicPartCheck();
  check = PatchCheck();
  message.clear();
  if (HasDamagedSignature(head, head_count)) {
    return Refuse(EnvelopeFault(EnvelopeVerdict::kDamagedSignature));
  }
  if (!HasCheckedSignature(head, head_count)) {
    check.part = new (check.part_memory) ClassicPartCheck(0);
    check.part_end = file_length;
    return 1;
  }
  // As CheckEnvelope.
  check.checked = true;
  EnvelopeVerdict verdict =
      ParseEnvelopeHeader(head, head_count, &check.envelope);
  if (verdict == EnvelopeVerdict::kSound &&
      file_length < kSmallestCheckedPatch) {
    verdict = EnvelopeVerdict::kTrailerMissing;
  }
  if (verdict == EnvelopeVerdict::kSound) {
    std::memcpy(check.trailer, staging[0] + 64, kEnvelopeTrailerSize);
    EnvelopeTrailer trailer;
    verdict = ParseEnvelopeTrailer(check.trailer, &trailer);
    if (verdict == EnvelopeVerdict::kSound &&
        trailer.classic_length !=
            file_length - kEnvelopeHeaderSize - kEnvelopeTrailerSize) {
      verdict = EnvelopeVerdict::kClassicLength;
    }
  }
  if (verdict != EnvelopeVerdict::kSound) return Refuse(EnvelopeFault(verdict));
  check.part = new (check.part_memory) ClassicPartCheck(kEnvelopeHeaderSize);
  check.part_end = file_length - kEnvelopeTrailerSize;
  return 2;
}

// The classic part's next n bytes (staging[0]). 1 while sound; 0 after a
// fault, from which on the rest of a checked patch's part is only summed
// for the trailer (give it still) and a classic patch's need not come.
WASM_EXPORT(check_feed) int CheckFeed(size_t n) {
  check.crc = pt_crc32(check.crc, staging[0], n);
  check.fed += n;
  if (!check.part->sound()) return 0;
  return check.part->Accept(staging[0], n) ? 1 : 0;
}

// After the classic part's last byte: 1, sound (check_fact gives what it
// found), or 0 with the message.
WASM_EXPORT(check_finish) int CheckFinish() {
  ClassicPartCheck& part = *check.part;
  if (part.sound()) part.Finish();
  std::string failure;
  if (!part.sound()) {
    // The words of a record at fault depend on whether the file holds it
    // whole: as far as the part reaches.
    uint64_t end = (check.checked ? kEnvelopeHeaderSize : 0) + check.fed;
    uint64_t record_end = 0;
    if (part.NeedsEnd(&record_end)) {
      end = record_end < check.part_end ? record_end : check.part_end;
    }
    failure = part.Describe(patch_name.c_str(), end);
  }
  if (!check.checked) {
    if (!failure.empty()) return Refuse(failure);
    return 1;
  }
  // As CheckAgainstTrailer: the trailer's sums decide first.
  EnvelopeTrailer trailer;
  ParseEnvelopeTrailer(check.trailer, &trailer);
  const EnvelopeVerdict verdict = CheckClassicPart(
      check.envelope, trailer, check.fed, check.crc,
      part.sound() ? part.target_length() : check.envelope.target_length);
  if (verdict != EnvelopeVerdict::kSound) return Refuse(EnvelopeFault(verdict));
  if (!failure.empty()) return Refuse(failure);
  return 1;
}

// 0 form (1: checked), 1 target length, 2 base needed, 3 records, 4 bytes
// replaced, 5 base length, 6 base CRC-32, 7 target CRC-32.
WASM_EXPORT(check_fact) double CheckFact(int which) {
  const ClassicPartCheck& part = *check.part;
  switch (which) {
    case 0:
      return check.checked;
    case 1:
      return static_cast<double>(part.target_length());
    case 2:
      return static_cast<double>(part.BaseNeeded());
    case 3:
      return static_cast<double>(part.records());
    case 4:
      return static_cast<double>(part.bytes_replaced());
    case 5:
      return static_cast<double>(check.envelope.base_length);
    case 6:
      return check.envelope.base_crc;
    case 7:
      return check.envelope.target_crc;
  }
  return 0;
}

// A checked patch made as patchmake makes one into a file: the classic
// patch, then its envelope around it. After make_finish of a classic
// maker: the header (40 bytes) at staging[1], the trailer (24) at
// staging[1] + 64.
WASM_EXPORT(make_envelope)
void MakeEnvelope(double base_length, uint32_t base_crc, double target_length,
                  uint32_t target_crc) {
  EnvelopeHeader envelope;
  envelope.base_length = static_cast<uint64_t>(base_length);
  envelope.base_crc = base_crc;
  envelope.target_length = static_cast<uint64_t>(target_length);
  envelope.target_crc = target_crc;
  StoreEnvelopeHeader(envelope, staging[1]);
  EnvelopeTrailer trailer;
  trailer.classic_length = patch_length;
  trailer.classic_crc = patch_crc;
  StoreEnvelopeTrailer(trailer, staging[1] + 64);
}
