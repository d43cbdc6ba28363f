#include "files/file_holes.h"

#include <cstring>

#include "files/file_access.h"

namespace {

// So far off that, at real file offsets, the extent never shortens a read.
constexpr uint64_t kNoEnd = ~static_cast<uint64_t>(0);

}  // namespace

BOOL QueryAllocatedRanges(HANDLE file, uint64_t offset, uint64_t length,
                          FILE_ALLOCATED_RANGE_BUFFER* ranges, DWORD capacity,
                          DWORD* count) {
  FILE_ALLOCATED_RANGE_BUFFER asked;
  asked.FileOffset.QuadPart = static_cast<int64_t>(offset);
  asked.Length.QuadPart = static_cast<int64_t>(length);
  DWORD returned = 0;
  const BOOL done = DeviceIoControl(
      file, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, ranges,
      capacity * static_cast<DWORD>(sizeof *ranges), &returned, nullptr);
  *count = returned / static_cast<DWORD>(sizeof *ranges);
  return done;
}

BOOL NoAllocatedRangeReports(HANDLE, uint64_t, uint64_t,
                             FILE_ALLOCATED_RANGE_BUFFER*, DWORD,
                             DWORD* count) {
  *count = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

HoleMap::HoleMap(HANDLE file, uint64_t length, AllocatedRangesQuery query)
    : file_(file), length_(length), query_(query) {
  reported_ = length != 0 && KindOfFile(file) == FileKind::kRegular;
  if (reported_) Query(0);
}

bool HoleMap::SizeCoversLength(uint64_t* size) const {
  *size = 0;
  return QueryRecordedSize(file_, size) && *size >= length_;
}

bool HoleMap::HolesStillStand(uint64_t* size) {
  return !hole_answered_ || SizeCoversLength(size);
}

void HoleMap::Query(uint64_t offset) {
  // Past its recorded size a file system answers no data, which would read
  // as a hole: such a file is read as a whole instead.
  uint64_t size = 0;
  if (!SizeCoversLength(&size)) {
    reported_ = false;
    return;
  }
  FILE_ALLOCATED_RANGE_BUFFER found[kWindowRanges];
  DWORD found_count = 0;
  const BOOL all = query_(file_, offset, length_ - offset, found, kWindowRanges,
                          &found_count);
  // ERROR_MORE_DATA without a single range gives no window to work with, so it counts as a
  // failure.
  if (!all && (GetLastError() != ERROR_MORE_DATA || found_count == 0)) {
    reported_ = false;  // not said: the file is all data
    return;
  }
  from_ = offset;
  to_ = length_;
  count_ = 0;
  for (DWORD i = 0; i < found_count && i < kWindowRanges; ++i) {
    uint64_t start = static_cast<uint64_t>(found[i].FileOffset.QuadPart);
    uint64_t end = start + static_cast<uint64_t>(found[i].Length.QuadPart);
    if (start < offset) start = offset;
    if (end > length_) end = length_;
    if (end <= start) continue;
    // In increasing order, adjacent ones joined.
    if (count_ != 0 && start < ranges_[count_ - 1].end) {
      // Gaps cannot be derived from ranges that overlap or run backwards, so the whole answer is
      // dropped.
      reported_ = false;
      return;
    }
    if (count_ != 0 && start == ranges_[count_ - 1].end) {
      ranges_[count_ - 1].end = end;
    } else {
      ranges_[count_++] = {start, end};
    }
  }
  // With more to come, the window ends where the last range does: what
  // lies behind it is not known yet.
  if (!all) to_ = count_ != 0 ? ranges_[count_ - 1].end : offset;
  // An extent must end behind the offset asked about; otherwise Read would get pieces of 0 bytes
  // and loop forever.
  if (to_ <= offset) reported_ = false;
}

HoleMap::Extent HoleMap::At(uint64_t offset) {
  if (!reported_ || offset >= length_) return {false, kNoEnd};
  if (offset < from_ || offset >= to_) {
    Query(offset);
    if (!reported_) return {false, kNoEnd};
  }
  // Few ranges: a scan is as quick as a search.
  for (uint32_t i = 0; i < count_; ++i) {
    // With data at 0 to 4096 and 12288 to 16384, offset 5000 passes the first range and lies
    // before the second: a hole up to 12288. Offset 13000 is data up to 16384.
    if (ranges_[i].end <= offset) continue;
    if (ranges_[i].start <= offset) return {false, ranges_[i].end};
    hole_answered_ = true;
    return {true, ranges_[i].start};
  }
  // Only a complete answer leads here, as an incomplete window ends with its last range; to_ is
  // therefore the file's length.
  hole_answered_ = true;
  return {true, to_};
}

bool HoleAwareReader::Read(uint64_t offset, uint8_t* buffer, uint32_t count,
                           DWORD* delivered) {
  *delivered = 0;
  while (*delivered < count) {
    const uint64_t at = offset + *delivered;
    const uint32_t left = count - *delivered;
    const HoleMap::Extent extent = holes_.At(at);
    // The comparison is made in 64 bits, so the cast only sees values below `left` and cannot
    // truncate.
    const uint32_t piece =
        extent.end - at < left ? static_cast<uint32_t>(extent.end - at) : left;
    if (extent.hole) {
      std::memset(buffer + *delivered, 0, piece);
      *delivered += piece;
      continue;
    }
    // Filling zeros does not move the handle, so the first data behind a hole needs a seek.
    if (position_ != at) {
      if (!MoveFilePosition(file_, static_cast<int64_t>(at), FILE_BEGIN)) {
        return false;
      }
      position_ = at;
    }
    DWORD n = 0;
    const bool read = ReadAll(file_, buffer + *delivered, piece, &n);
    position_ += n;
    *delivered += n;
    if (!read) return false;
    if (n < piece) return true;  // the end of the file
  }
  return true;
}

ReadThroughHoles::Result ReadThroughHoles::Run(HoleAwareReader* reader,
                                               uint64_t* at) const {
  for (;;) {
    if (stop == kAtLength && *at >= length) return kDone;
    const HoleMap::Extent extent = reader->holes().At(*at);
    uint64_t end = extent.end;
    if (stop == kAtLength && end > length) end = length;
    if (extent.hole) {
      take(user, *at, nullptr, end - *at);
      *at = end;
      continue;
    }
    uint32_t want = buffer_size;
    if (end - *at < want) want = static_cast<uint32_t>(end - *at);
    // Up to the known length, then (kAtTheEnd) one read more that must
    // find the end: a file that goes on (/dev/zero, one that grew) is no
    // file of that length.
    if (length_known && *at < length && length - *at < want) {
      want = static_cast<uint32_t>(length - *at);
    }
    DWORD delivered = 0;
    if (!reader->Read(*at, buffer, want, &delivered)) return kReadFailed;
    if (length_known && *at + delivered > length) return kGoesOn;
    if (delivered == 0) return stop == kAtLength ? kEndedEarly : kDone;
    take(user, *at, buffer, delivered);
    *at += delivered;
  }
}
