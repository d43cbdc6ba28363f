#include "files/record_stream.h"

RecordStream::Result RecordStream::Next(ptcore::WalkRecord* record) {
  if (status_ != 0) return kFault;
  for (;;) {
    if (left_ == 0) {
      left_ = reader_->TakeBuffered(&bytes_);
      if (reader_->failed()) return kReadFailed;
      if (left_ == 0) {
        status_ = walk_.Finish();
        return status_ == 0 ? kEnd : kFault;
      }
    }
    size_t used = 0;
    ptcore::WalkEvent event;
    status_ = walk_.Step(bytes_, left_, &used, &event, record);
    bytes_ += used;
    left_ -= static_cast<uint32_t>(used);
    if (status_ != 0) return kFault;
    if (event == ptcore::WalkEvent::kRecord) return kRecord;
  }
}
