// Holes of sparse files: ranges that a file system keeps no data for and
// that read as zeros. A disk image of 100 GiB may hold 5 GiB of data; its
// holes are skipped, not read, so that a run costs the image's data, not its
// length.
#ifndef FILES_FILE_HOLES_H_
#define FILES_FILE_HOLES_H_

#include <cstdint>

#include "platform/win32_api.h"

// Holes are made in whole blocks of this size, at its multiples: the block
// of most file systems.
constexpr uint32_t kFileSystemBlock = 4096;

// The file system's query of where a file holds data, FSCTL_QUERY_ALLOCATED_
// RANGES over [offset, offset + length): fills up to `capacity` ranges
// and says how many in *count. TRUE when they are all; FALSE with
// ERROR_MORE_DATA when more follow; any other failure means that the file
// system does not say.
BOOL QueryAllocatedRanges(HANDLE file, uint64_t offset, uint64_t length,
                          FILE_ALLOCATED_RANGE_BUFFER* ranges, DWORD capacity,
                          DWORD* count);

// The query that a hole map asks: QueryAllocatedRanges, or a test's (one
// that fails takes hole reporting away). A run's options carry it down.
using AllocatedRangesQuery = decltype(&QueryAllocatedRanges);

// A query as of a file system that does not say: every byte is read.
BOOL NoAllocatedRangeReports(HANDLE file, uint64_t offset, uint64_t length,
                             FILE_ALLOCATED_RANGE_BUFFER* ranges,
                             DWORD capacity, DWORD* count);

// Where a regular file has holes, as its file system reports them: asked a
// window at a time as the reading goes on. A file that is not a regular
// file, or whose file system does not say, has no holes: it is read as a
// whole. The map is what the file held when it was asked; writes that come
// later at positions already asked about are not seen.
//
// A byte that was not read is never assumed: a range counts as a hole only
// where the file system reported one inside the file's size as it stands
// (its metadata, QueryRecordedSize), asked at every query, and only while
// that size still covers the length measured. A file whose size says less
// (a /proc file says 0, a file cut short says where it now ends), or gives
// none, has no holes from then on: everything is read, and a read that
// ends early is the end it is. HolesStillStand() asks once more at the end.
class HoleMap {
 public:
  // No holes at all.
  HoleMap() = default;
  // `length`: the file's length as measured; nothing behind it is a hole.
  HoleMap(HANDLE file, uint64_t length,
          AllocatedRangesQuery query = QueryAllocatedRanges);

  struct Extent {
    bool hole;
    uint64_t end;  // data may go on behind it: ask again there
  };

  // The hole or the data that starts at `offset`. Behind the length, and
  // in a file without holes, data up to the greatest position.
  Extent At(uint64_t offset);

  // After the reading, before a result is given: false when a hole was
  // answered and the file's size no longer covers the length measured (the
  // file was cut short during the run, perhaps where the hole was, whose
  // zeros it no longer holds); its size then goes to *size (0 when none can
  // be had). True when no hole was answered: every byte was read.
  bool HolesStillStand(uint64_t* size);

 private:
  void Query(uint64_t offset);
  // Whether the file's size as it stands covers length_, and what it is.
  bool SizeCoversLength(uint64_t* size) const;

  static constexpr uint32_t kWindowRanges = 128;

  HANDLE file_ = nullptr;
  uint64_t length_ = 0;
  AllocatedRangesQuery query_ = QueryAllocatedRanges;
  bool reported_ = false;  // the file system says where the holes are
  bool hole_answered_ = false;
  // What the last query covers: [from_, to_), and the data ranges in it.
  uint64_t from_ = 0;
  uint64_t to_ = 0;
  uint32_t count_ = 0;
  struct Range {
    uint64_t start;
    uint64_t end;
  } ranges_[kWindowRanges];
};

// Reads a file at chosen offsets through its hole map: data is read, holes
// are filled with zeros without a read. The handle is moved only where the
// next read does not start where the last one ended, so that a file without
// holes read front to back (a pipe included) sees only reads.
class HoleAwareReader {
 public:
  // `file` at position 0; `length` and `query` as for HoleMap.
  HoleAwareReader(HANDLE file, uint64_t length,
                  AllocatedRangesQuery query = QueryAllocatedRanges)
      : file_(file), holes_(file, length, query) {}
  // A file read as a whole, as a pipe must be.
  explicit HoleAwareReader(HANDLE file) : file_(file) {}

  // Up to `count` bytes at `offset`; *delivered says how many came (fewer
  // only at the end of the file). False when a seek or a read fails
  // (GetLastError() says why), with *delivered holding the bytes before.
  bool Read(uint64_t offset, uint8_t* buffer, uint32_t count, DWORD* delivered);

  HoleMap& holes() { return holes_; }

 private:
  HANDLE file_;
  HoleMap holes_;
  uint64_t position_ = 0;  // where the handle stands
};

// A file's bytes from *at on, each piece handed to `take(user, offset,
// bytes, count)` as it comes (`bytes` null for a hole's zeros, which are
// not read), through `buffer`; *at ends where the reading stopped.
struct ReadThroughHoles {
  enum Stop {
    // To the end of the file. Where `length` is known the reads go no
    // further than it, then one more must find the end there.
    kAtTheEnd,
    // At `length`, which must be known; a file that ends before it is
    // kEndedEarly.
    kAtLength,
  };
  enum Result {
    kDone,
    kReadFailed,  // GetLastError() says why
    kGoesOn,      // kAtTheEnd: the file did not end at `length`
    kEndedEarly,  // kAtLength: the file ended at *at
  };
  Stop stop = kAtTheEnd;
  bool length_known = false;
  uint64_t length = 0;
  uint8_t* buffer = nullptr;
  uint32_t buffer_size = 0;
  void (*take)(void* user, uint64_t offset, const uint8_t* bytes,
               uint64_t count) = nullptr;
  void* user = nullptr;

  Result Run(HoleAwareReader* reader, uint64_t* at) const;
};

#endif  // FILES_FILE_HOLES_H_
