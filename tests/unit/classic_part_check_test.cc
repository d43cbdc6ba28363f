// The check over the record walk says what the field-by-field check says,
// word for word, for every way a classic part can be wrong, however its
// bytes arrive; so does a reader of the public walk that words its
// pt_records_fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/patch_format.h"
#include "files/patch_reader.h"
#include "files/patch_validation.h"
#include "include/patchtools.h"
#include "tests/unit/field_by_field_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutU64(Bytes* out, uint64_t value) {
  out->resize(out->size() + 8);
  StoreU64(value, out->data() + out->size() - 8);
}

void PutRecord(Bytes* out, uint64_t offset, uint32_t n, uint8_t fill = 0x5A) {
  PutU64(out, offset);
  out->push_back(EncodeLengthCode(n));
  out->insert(out->end(), n, fill);
}

Bytes Header(uint64_t target_length) {
  Bytes out;
  PutU64(&out, target_length);
  return out;
}

// The field-by-field judgement: "" when sound, else its message.
std::string ByFields(const Bytes& bytes, uint64_t* base_needed) {
  PatchReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  FieldByFieldCheck validation;
  uint64_t target_length = 0;
  const uint32_t header = reader.ReadHeader(&target_length);
  if (!validation.AcceptHeader(header, target_length)) {
    return validation.Describe("p");
  }
  for (;;) {
    const uint64_t at = reader.position();
    uint8_t data[MaxRunLength];
    RecordFields record;
    reader.ReadRecord(data, &record);
    if (record.offset_count == 0) break;
    if (!validation.AcceptRecord(record, at, reader.position())) {
      return validation.Describe("p");
    }
  }
  *base_needed = validation.BaseNeeded();
  return "";
}

// The walk's judgement, fed `piece` bytes at a time.
std::string ByWalk(const Bytes& bytes, size_t piece, uint64_t* base_needed) {
  ClassicPartCheck check(0);
  size_t at = 0;
  bool sound = true;
  while (sound && at < bytes.size()) {
    const size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
    sound = check.Accept(bytes.data() + at, n);
    at += n;
  }
  if (sound && !check.Finish()) sound = false;
  if (!sound) return check.Describe("p", bytes.size());
  *base_needed = check.BaseNeeded();
  return "";
}

// The public walk's judgement, fed `piece` bytes at a time, in the words
// that its fault is given.
std::string ByPublicWalk(const Bytes& bytes, size_t piece) {
  std::vector<uint8_t> memory(pt_records_size());
  pt_records* it = nullptr;
  if (pt_records_start(memory.data(), memory.size(), &it) != PT_OK) {
    return "no iterator";
  }
  size_t at = 0;
  pt_record record;
  int status;
  while ((status = pt_records_next(it, &record)) == PT_OK ||
         status == PT_MORE) {
    if (status == PT_OK) continue;
    const size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
    pt_records_give(it, bytes.data() + at, n);
    at += n;
  }
  if (status == PT_END) return "";
  pt_fault fault = PT_FAULT_INIT;
  if (pt_records_fault(it, &fault) != PT_OK) return "no fault";
  pt_patch_info info = PT_PATCH_INFO_INIT;
  pt_records_info(it, &info);
  return DescribeRecordFault("p", fault, info.target_length, 0, bytes.size());
}

void ExpectSameVerdict(const Bytes& bytes, const char* what) {
  uint64_t needed_by_fields = 0;
  const std::string expected = ByFields(bytes, &needed_by_fields);
  for (const size_t piece : {size_t{1}, size_t{7}, bytes.size() + 1}) {
    uint64_t needed_by_walk = 0;
    EXPECT_EQ(ByWalk(bytes, piece, &needed_by_walk), expected)
        << what << ", pieces of " << piece;
    if (expected.empty()) {
      EXPECT_EQ(needed_by_walk, needed_by_fields) << what;
    }
    EXPECT_EQ(ByPublicWalk(bytes, piece), expected)
        << what << ", the public walk in pieces of " << piece;
  }
}

TEST(ClassicPartCheck, SaysWhatTheFieldByFieldCheckSays) {
  ExpectSameVerdict(Bytes(), "no bytes");
  ExpectSameVerdict(Bytes(5, 0), "a header cut short");
  ExpectSameVerdict(Header(100), "a header alone");

  Bytes sound = Header(1000);
  PutRecord(&sound, 10, 5);
  PutRecord(&sound, 300, 256);
  PutRecord(&sound, 600, 1);
  ExpectSameVerdict(sound, "sound records");

  Bytes shorter_target = Header(700);
  PutRecord(&shorter_target, 0, 20);
  PutRecord(&shorter_target, 690, 10);
  ExpectSameVerdict(shorter_target, "records ending at the target's end");

  Bytes offset_cut = sound;
  offset_cut.resize(sound.size() - 1 - 9 + 3);
  ExpectSameVerdict(offset_cut, "an offset cut short");

  Bytes data_cut = sound;
  data_cut.resize(data_cut.size() - 1);
  ExpectSameVerdict(data_cut, "data cut short");

  Bytes no_offset = Header(1000);
  PutRecord(&no_offset, 10, 5);
  PutU64(&no_offset, kNoOffset);
  ExpectSameVerdict(no_offset, "an offset of all ones");

  Bytes beyond = Header(1000);
  PutRecord(&beyond, 10, 5);
  PutRecord(&beyond, 990, 20);
  ExpectSameVerdict(beyond, "a record beyond the target");

  Bytes first_beyond = Header(1000);
  PutRecord(&first_beyond, 5000, 3);
  ExpectSameVerdict(first_beyond, "not a patch");

  Bytes overlap = Header(1000);
  PutRecord(&overlap, 100, 50);
  PutRecord(&overlap, 120, 5);
  ExpectSameVerdict(overlap, "records that overlap");
}

// The walk judges a record by its offset and length before its data come;
// the data cut short by the file's end are still what is reported.
TEST(ClassicPartCheck, ARecordCutShortIsCutShortWhateverElseIsWrong) {
  Bytes beyond = Header(1000);
  PutRecord(&beyond, 990, 200);
  beyond.resize(beyond.size() - 50);
  ExpectSameVerdict(beyond, "beyond the target and cut short");

  Bytes overlap = Header(1000);
  PutRecord(&overlap, 100, 50);
  PutRecord(&overlap, 120, 40);
  overlap.resize(overlap.size() - 1);
  ExpectSameVerdict(overlap, "overlapping and cut short");

  Bytes first = Header(10);
  PutRecord(&first, 5000, 100);
  first.resize(first.size() - 1);
  ExpectSameVerdict(first, "the first record beyond and cut short");
}

}  // namespace
