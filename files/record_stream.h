// A classic part's records, read through a PatchReader and handed out by
// the library's record walk: the one place where the programs take
// records apart.
#ifndef FILES_RECORD_STREAM_H_
#define FILES_RECORD_STREAM_H_

#include <cstdint>

#include "files/patch_reader.h"
#include "lib/record_walk.h"

class RecordStream {
 public:
  enum Result {
    kRecord,      // *record holds the next record
    kEnd,         // the part ended behind a whole record (or its header)
    kFault,       // the walk refused the bytes: status()
    kReadFailed,  // the reader says why
  };

  // The part from `reader`'s position, its header first.
  explicit RecordStream(PatchReader* reader) : reader_(reader) {
    walk_.StartClassicPart(reader->position());
  }

  // The part's records from `reader`'s position, its header (giving
  // `target_length`) having been read.
  RecordStream(PatchReader* reader, uint64_t target_length) : reader_(reader) {
    walk_.StartRecords(reader->position(), target_length);
  }

  // The next record. Its data stay valid until the next call.
  Result Next(ptcore::WalkRecord* record);

  int status() const { return status_; }
  const PatchReader& reader() const { return *reader_; }
  const ptcore::RecordWalk& walk() const { return walk_; }

 private:
  PatchReader* reader_;
  ptcore::RecordWalk walk_;
  const uint8_t* bytes_ = nullptr;
  uint32_t left_ = 0;
  int status_ = 0;
};

#endif  // FILES_RECORD_STREAM_H_
