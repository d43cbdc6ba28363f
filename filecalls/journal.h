// patchapply --journal: the last durable checkpoint of a run in place, kept
// in a small file of its own so that a run cut short (a crash, a power cut,
// a kill) goes on from there instead of from the start.
//
// The file is 60 bytes, integers little-endian: "PTJOURN" and a version
// byte; the base's length when the first run began; the target's length;
// the length and CRC-32 of the patch's classic part, and 4 zero bytes; the
// patch position and the result position of the checkpoint; then the CRC-32
// of the 56 bytes before it, so that a damaged file is refused, not trusted.
// It is replaced whole at each checkpoint (a temporary name, flushed, then
// renamed over it), so that a cut leaves the old checkpoint or the new one.
#ifndef FILECALLS_JOURNAL_H_
#define FILECALLS_JOURNAL_H_

#include <cstdint>
#include <string>

#include "files/output_owner.h"

struct JournalRecord {
  // Which base and patch the journal belongs to.
  uint64_t base_length = 0;  // at the start of the first run
  uint64_t target_length = 0;
  uint64_t patch_length = 0;  // the classic part's
  uint32_t patch_crc = 0;
  // The checkpoint: the result's bytes before `target_position` are in the
  // base and flushed; `patch_position` is how far the patch had been read.
  uint64_t patch_position = 0;
  uint64_t target_position = 0;
};

enum class JournalFound {
  kNone,     // no file of that name: a first run
  kFound,    // *found holds a checkpoint of this base and patch
  kRefused,  // *failure says why (damaged, another patch or base, unread)
};

// Reads the journal `name` and matches it against `expected` (all but the
// checkpoint and the base's length) and against the base's length now,
// `base_length`: the first run's, or the target's once that run had
// lengthened the base or cut it.
JournalFound ReadJournal(const char* name, const JournalRecord& expected,
                         uint64_t base_length, JournalRecord* found,
                         std::string* failure);

// Replaces the journal `name` with `record`, durably. False with the
// message's text in *failure.
bool WriteJournal(const char* name, const JournalRecord& record,
                  const OutputOwner& owner, std::string* failure);

// Removes the journal `name` once the run is complete; a missing file is
// no failure.
bool RemoveJournal(const char* name, std::string* failure);

#endif  // FILECALLS_JOURNAL_H_
