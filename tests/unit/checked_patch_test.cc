// The checked patch's envelope: the bytes that are written, what a reader
// makes of them, and of every single damaged byte; and the guess at what a
// file's first bytes are.
#include "files/checked_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/patch_format.h"
#include "files/patch_validation.h"
#include "tests/unit/independent_crc32.h"

namespace {

EnvelopeHeader SampleHeader() {
  EnvelopeHeader header;
  header.base_crc = 0x11223344;
  header.base_length = 0x0102030405060708ull;
  header.target_length = 300;
  header.target_crc = 0xA1B2C3D4;
  return header;
}

uint32_t LoadLe(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

TEST(CheckedPatch, HeaderBytesAreTheDocumentedOnes) {
  uint8_t bytes[kEnvelopeHeaderSize];
  StoreEnvelopeHeader(SampleHeader(), bytes);
  const uint8_t expected_start[] = {
      0x50, 0x54, 0x43, 0x0D, 0x0A, 0x1A, 0x0A, 0x8F,  // signature
      0x01, 0x00, 0x00, 0x00,                          // version, flags
      0x44, 0x33, 0x22, 0x11,                          // base_crc
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // base_length
      0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // target_length
      0xD4, 0xC3, 0xB2, 0xA1};                         // target_crc
  ASSERT_EQ(sizeof expected_start, 36u);
  EXPECT_EQ(std::memcmp(bytes, expected_start, 36), 0);
  EXPECT_EQ(LoadLe(bytes + 36, 4), IndependentCrc32(bytes, 36));
  EXPECT_EQ(kEnvelopeHeaderSize, 40u);
  EXPECT_EQ(kEnvelopeTrailerSize, 24u);
}

TEST(CheckedPatch, TrailerBytesAreTheDocumentedOnes) {
  EnvelopeTrailer trailer;
  trailer.classic_length = 0x1234;
  trailer.classic_crc = 0xCAFEF00D;
  uint8_t bytes[kEnvelopeTrailerSize];
  StoreEnvelopeTrailer(trailer, bytes);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0xFF) << i;
  EXPECT_EQ(LoadLe(bytes + 8, 4), 0x1234u);
  EXPECT_EQ(LoadLe(bytes + 12, 4), 0u);
  EXPECT_EQ(LoadLe(bytes + 16, 4), 0xCAFEF00Du);
  EXPECT_EQ(LoadLe(bytes + 20, 4), IndependentCrc32(bytes, 20));
  EnvelopeTrailer read;
  EXPECT_EQ(ParseEnvelopeTrailer(bytes, &read), EnvelopeVerdict::kSound);
  EXPECT_EQ(read.classic_length, trailer.classic_length);
  EXPECT_EQ(read.classic_crc, trailer.classic_crc);
}

TEST(CheckedPatch, HeaderReadsBack) {
  uint8_t bytes[kEnvelopeHeaderSize];
  StoreEnvelopeHeader(SampleHeader(), bytes);
  ASSERT_TRUE(HasCheckedSignature(bytes, sizeof bytes));
  EnvelopeHeader read;
  ASSERT_EQ(ParseEnvelopeHeader(bytes, sizeof bytes, &read),
            EnvelopeVerdict::kSound);
  const EnvelopeHeader sample = SampleHeader();
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(read.flags, 0);
  EXPECT_EQ(read.base_crc, sample.base_crc);
  EXPECT_EQ(read.base_length, sample.base_length);
  EXPECT_EQ(read.target_length, sample.target_length);
  EXPECT_EQ(read.target_crc, sample.target_crc);
}

// Every bit of signature, header and trailer, flipped on its own, is
// refused; none is taken for a sound envelope with other fields.
TEST(CheckedPatch, EveryFlippedBitIsRefused) {
  uint8_t header[kEnvelopeHeaderSize];
  StoreEnvelopeHeader(SampleHeader(), header);
  for (size_t at = 0; at < sizeof header; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      uint8_t damaged[kEnvelopeHeaderSize];
      std::memcpy(damaged, header, sizeof header);
      damaged[at] ^= static_cast<uint8_t>(1 << bit);
      EnvelopeHeader read;
      const bool refused =
          !HasCheckedSignature(damaged, sizeof damaged) ||
          ParseEnvelopeHeader(damaged, sizeof damaged, &read) !=
              EnvelopeVerdict::kSound;
      EXPECT_TRUE(refused) << "header byte " << at << " bit " << bit;
    }
  }
  EnvelopeTrailer trailer;
  trailer.classic_length = 88;
  trailer.classic_crc = 0x01020304;
  uint8_t bytes[kEnvelopeTrailerSize];
  StoreEnvelopeTrailer(trailer, bytes);
  for (size_t at = 0; at < sizeof bytes; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      uint8_t damaged[kEnvelopeTrailerSize];
      std::memcpy(damaged, bytes, sizeof bytes);
      damaged[at] ^= static_cast<uint8_t>(1 << bit);
      EnvelopeTrailer read;
      EXPECT_NE(ParseEnvelopeTrailer(damaged, &read), EnvelopeVerdict::kSound)
          << "trailer byte " << at << " bit " << bit;
    }
  }
}

// The bytes that end a stream stopped part-way are never a sound trailer,
// and say that it is missing.
TEST(CheckedPatch, AStreamCutIsATrailerMissing) {
  uint8_t bytes[kEnvelopeTrailerSize];
  std::memset(bytes, kStreamCutByte, sizeof bytes);
  EnvelopeTrailer read;
  EXPECT_EQ(ParseEnvelopeTrailer(bytes, &read),
            EnvelopeVerdict::kTrailerMissing);
}

// A later version, or a flag this reader does not know, with a header CRC
// that matches: refused by name, not taken as version 1.
TEST(CheckedPatch, UnknownVersionAndFlagsAreRefused) {
  EnvelopeHeader later = SampleHeader();
  later.version = 2;
  uint8_t bytes[kEnvelopeHeaderSize];
  StoreEnvelopeHeader(later, bytes);
  EnvelopeHeader read;
  EXPECT_EQ(ParseEnvelopeHeader(bytes, sizeof bytes, &read),
            EnvelopeVerdict::kUnknownVersion);
  EnvelopeHeader flagged = SampleHeader();
  flagged.flags = 0x8000;
  StoreEnvelopeHeader(flagged, bytes);
  EXPECT_EQ(ParseEnvelopeHeader(bytes, sizeof bytes, &read),
            EnvelopeVerdict::kUnknownFlags);
  for (size_t count = 0; count < kEnvelopeHeaderSize; ++count) {
    EXPECT_EQ(ParseEnvelopeHeader(bytes, count, &read),
              EnvelopeVerdict::kHeaderCut)
        << count;
  }
}

TEST(CheckedPatch, ClassicPartAgainstTrailerAndHeader) {
  const EnvelopeHeader header = SampleHeader();
  EnvelopeTrailer trailer;
  trailer.classic_length = 100;
  trailer.classic_crc = 7;
  struct Case {
    uint64_t length;
    uint32_t crc;
    uint64_t target_length;
    EnvelopeVerdict verdict;
  } const cases[] = {
      {100, 7, 300, EnvelopeVerdict::kSound},
      {99, 7, 300, EnvelopeVerdict::kClassicLength},
      {101, 7, 300, EnvelopeVerdict::kClassicLength},
      {100, 8, 300, EnvelopeVerdict::kClassicCrc},
      {100, 7, 301, EnvelopeVerdict::kTargetLength},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        CheckClassicPart(header, trailer, c.length, c.crc, c.target_length),
        c.verdict)
        << c.length << " " << c.crc << " " << c.target_length;
  }
}

TEST(CheckedPatch, BaseIdentity) {
  EnvelopeHeader header;
  header.base_length = 100;
  header.base_crc = 1;
  header.target_length = 120;
  header.target_crc = 2;
  EXPECT_EQ(IdentifyBase(header, 100, 1), BaseIdentity::kBase);
  EXPECT_EQ(IdentifyBase(header, 120, 2), BaseIdentity::kTarget);
  EXPECT_EQ(IdentifyBase(header, 100, 2), BaseIdentity::kNeither);
  EXPECT_EQ(IdentifyBase(header, 120, 1), BaseIdentity::kNeither);
  EXPECT_TRUE(LengthFitsBaseOrTarget(header, 100));
  EXPECT_TRUE(LengthFitsBaseOrTarget(header, 120));
  EXPECT_FALSE(LengthFitsBaseOrTarget(header, 101));
  // A patch that changes bytes but not the length: the same length is both.
  header.target_length = 100;
  EXPECT_EQ(IdentifyBase(header, 100, 2), BaseIdentity::kTarget);
}

std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> U64(uint64_t value) {
  std::vector<uint8_t> out(8);
  StoreU64(value, out.data());
  return out;
}

TEST(CheckedPatch, WhatTheFirstBytesLookLike) {
  const std::vector<uint8_t> one_record =
      Bytes({U64(100), U64(37), {0x01, 0x0B}});
  const std::vector<uint8_t> text = {
      'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', ',', ' ', 't',
      'h', 'i', 's', ' ', 'i', 's', ' ', 'a', ' ', 't', 'e', 's', 't', '\n'};
  std::vector<uint8_t> checked(kEnvelopeHeaderSize);
  StoreEnvelopeHeader(SampleHeader(), checked.data());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t file_length;  // 0: the bytes are the whole file
    PatchLikeness expected;
  } const cases[] = {
      {"empty file", {}, 0, PatchLikeness::kEmpty},
      {"a header alone", U64(100), 0, PatchLikeness::kClassic},
      {"one record", one_record, 0, PatchLikeness::kClassic},
      {"a checked patch's start", checked, 0, PatchLikeness::kChecked},
      // Read as a patch: a record of 's' (115) bytes cut by the end.
      {"a line of text", text, 0, PatchLikeness::kNotAPatch},
      {"three bytes", {1, 2, 3}, 0, PatchLikeness::kNotAPatch},
      {"zeros: a record beyond a target of 0", std::vector<uint8_t>(4096), 0,
       PatchLikeness::kNotAPatch},
      {"records out of order", Bytes({one_record, U64(10), {0x01, 0x0C}}), 0,
       PatchLikeness::kNotAPatch},
      // The same cut by the end of what was read, in a longer file: a
      // patch as far as it goes.
      {"a record cut by the end of what was read",
       Bytes({U64(100), U64(37), {0x05, 0x0B}}), 1 << 20,
       PatchLikeness::kClassic},
      {"a record cut by the end of the file",
       Bytes({U64(100), U64(37), {0x05, 0x0B}}), 0, PatchLikeness::kNotAPatch},
      // An offset whose low byte is 0xFF (a record at 255), cut after that
      // byte by the end of what was read: the rest of it is still to come.
      {"an offset cut after a byte 0xFF by the end of what was read",
       Bytes({U64(300), U64(37), {0x01, 0x0B}, {0xFF}}), 1 << 20,
       PatchLikeness::kClassic},
  };
  for (const Case& c : cases) {
    const uint64_t length = c.file_length != 0 ? c.file_length : c.bytes.size();
    EXPECT_EQ(ClassifyPatchStart(c.bytes.data(), c.bytes.size(), length),
              c.expected)
        << c.name;
  }
}

// The judge of a whole file holds a checked patch's last 24 bytes back as
// its trailer: however the bytes are split, its verdict, its words and
// its figures are those of the file given at once.
struct Judged {
  bool sound;
  std::string words;
  uint64_t records, length, target_length;
  uint32_t crc;
  std::vector<uint8_t> trailer;
  bool operator==(const Judged& o) const {
    return sound == o.sound && words == o.words && records == o.records &&
           length == o.length && target_length == o.target_length &&
           crc == o.crc && trailer == o.trailer;
  }
};

Judged JudgeInPieces(const std::vector<uint8_t>& bytes, size_t piece) {
  PatchJudge judge;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    judge.Accept(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  const bool sound = judge.Finish();
  Judged out = {sound,
                sound ? "" : judge.Describe("p"),
                judge.records(),
                judge.classic_length(),
                judge.classic_target_length(),
                judge.classic_crc(),
                {}};
  if (sound && judge.checked()) {
    out.trailer.assign(judge.trailer(), judge.trailer() + kEnvelopeTrailerSize);
  }
  return out;
}

TEST(PatchJudge, TheSameVerdictHoweverTheBytesAreSplit) {
  const std::vector<uint8_t> classic =
      Bytes({U64(300), U64(10), {0x02, 0xAA, 0xBB}, U64(40), {0x01, 0xCC}});
  std::vector<uint8_t> checked(kEnvelopeHeaderSize);
  StoreEnvelopeHeader(SampleHeader(), checked.data());
  checked.insert(checked.end(), classic.begin(), classic.end());
  EnvelopeTrailer trailer;
  trailer.classic_length = classic.size();
  trailer.classic_crc = IndependentCrc32(classic.data(), classic.size());
  uint8_t tail[kEnvelopeTrailerSize];
  StoreEnvelopeTrailer(trailer, tail);
  checked.insert(checked.end(), tail, tail + sizeof tail);
  const Judged whole = JudgeInPieces(checked, checked.size());
  ASSERT_TRUE(whole.sound) << whole.words;
  EXPECT_EQ(whole.records, 2u);
  EXPECT_EQ(whole.length, classic.size());
  EXPECT_EQ(whole.crc, trailer.classic_crc);
  EXPECT_EQ(whole.trailer, std::vector<uint8_t>(tail, tail + sizeof tail));
  const std::vector<uint8_t>& whole_checked = checked;
  for (const std::vector<uint8_t>* patch : {&classic, &whole_checked}) {
    std::vector<std::vector<uint8_t>> variants;
    for (size_t length = 0; length <= patch->size(); ++length) {
      variants.emplace_back(patch->begin(), patch->begin() + length);
    }
    for (size_t at = 0; at < patch->size(); ++at) {
      variants.push_back(*patch);
      variants.back()[at] ^= 0x80;
    }
    variants.push_back(*patch);
    variants.back().push_back(0);
    for (const auto& bytes : variants) {
      const Judged expected = JudgeInPieces(bytes, bytes.size() + 1);
      for (const size_t piece : {1, 7, 23, 24, 25}) {
        EXPECT_TRUE(JudgeInPieces(bytes, piece) == expected)
            << bytes.size() << " bytes in pieces of " << piece << ": "
            << JudgeInPieces(bytes, piece).words << " / " << expected.words;
      }
    }
  }
}

}  // namespace
