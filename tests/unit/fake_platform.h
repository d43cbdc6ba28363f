// Simulated handles for testing the length query without real files. A test
// makes a SimulatedFile and passes its address as the HANDLE.
#ifndef TESTS_UNIT_FAKE_PLATFORM_H_
#define TESTS_UNIT_FAKE_PLATFORM_H_

#include <cstdint>
#include <vector>

#include "platform/win32_api.h"

struct SimulatedFile {
  // kFail: every read fails (EIO), as on a damaged disk.
  enum class Reads { kRegular, kAlwaysWhole, kAlwaysEmpty, kFail };
  Reads reads = Reads::kRegular;
  uint64_t length = 0;          // for kRegular
  bool end_seek_fails = false;  // FILE_END fails, other seeks work
  bool unseekable = false;      // every seek fails, as on a pipe
  uint64_t position = 0;
  int seeks = 0;
  int reads_made = 0;
  const void* last_buffer = nullptr;

  // Reads copy these bytes (kRegular), where given.
  const uint8_t* content = nullptr;
  // A regular file (GetFileType says a disk, which has no disk length).
  bool regular = false;
  // Where it holds data, answered to FSCTL_QUERY_ALLOCATED_RANGES at most
  // `ranges_per_answer` at a time; not answered at all unless reported.
  bool reports_ranges = false;
  struct Range {
    uint64_t start;
    uint64_t end;
  };
  std::vector<Range> data;
  uint32_t ranges_per_answer = 1000;
  int range_queries = 0;
  // The size its metadata gives (GetFileInformationByHandle): the length
  // unless set, as a /proc file says 0 whatever it holds; none at all
  // where size_unknown.
  int64_t recorded_size = -1;
  bool size_unknown = false;
};

inline HANDLE AsHandle(SimulatedFile* file) {
  return static_cast<HANDLE>(file);
}

#endif  // TESTS_UNIT_FAKE_PLATFORM_H_
