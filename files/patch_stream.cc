#include "files/patch_stream.h"

#include <cstring>
#include <memory>
#include <vector>

#include "files/failure_text.h"
#include "files/output_file.h"
#include "files/patch_format.h"

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

std::string FolderOf(const char* path) {
  const char* const slash = std::strrchr(path, '/');
  const char* const backslash = std::strrchr(path, '\\');
  const char* const last = slash > backslash ? slash : backslash;
  return last == nullptr
             ? std::string()
             : std::string(path, static_cast<size_t>(last - path) + 1);
}

std::string TemporaryFolder() {
  std::vector<char> path(512);
  DWORD length = GetTempPathA(static_cast<DWORD>(path.size()), path.data());
  if (length >= path.size()) {
    path.resize(length + 1);
    length = GetTempPathA(static_cast<DWORD>(path.size()), path.data());
  }
  if (length == 0 || length >= path.size()) return std::string();
  return std::string(path.data(), length);
}

// A scratch file in `folder` that disappears when it is closed (or has no
// name at all); null when none can be made there.
HANDLE CreateScratchFile(const char* program, const std::string& folder) {
  std::string leaf;
  const HANDLE handle = CreateUnderTemporaryName(
      program, ".patch.tmp", &leaf, [&folder](const char* name) {
        return CreateFileA((folder + name).c_str(),
                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      });
  return handle != INVALID_HANDLE_VALUE ? handle : nullptr;
}

}  // namespace

bool IsStandardStreamOperand(const char* operand) {
  return std::strcmp(operand, "-") == 0;
}

bool IsPatchStream(const char* name) {
  return IsStandardStreamOperand(name) || KindOfName(name) == FileKind::kPipe;
}

HANDLE OpenInput(const char* name, FileHandle* file) {
  if (IsStandardStreamOperand(name)) {
    file->handle = GetStdHandle(STD_INPUT_HANDLE);
    if (file->handle == INVALID_HANDLE_VALUE) file->handle = nullptr;
    return file->handle;
  }
  return file->OpenExisting(name);
}

void ReleaseInput(FileHandle* file) {
  if (file->handle != nullptr &&
      file->handle != GetStdHandle(STD_INPUT_HANDLE)) {
    CloseHandle(file->handle);
  }
  file->handle = nullptr;
}

bool PatchOutput::Open(const char* name, std::string* failure) {
  return Open(
      name, IsStandardStreamOperand(name) ? FileKind::kPipe : KindOfName(name),
      failure);
}

bool PatchOutput::Open(const char* name, FileKind kind, std::string* failure) {
  name_ = name;
  if (IsStandardStreamOperand(name)) kind = FileKind::kPipe;
  if (kind != FileKind::kPipe && kind != FileKind::kCharacterDevice) {
    return file_.Open(name, failure);
  }
  HANDLE handle = nullptr;
  if (IsStandardStreamOperand(name)) {
    handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
  } else {
    handle =
        CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
  }
  if (handle == nullptr) {
    *failure = SystemFailure("cannot open", name, GetLastError());
    return false;
  }
  const bool named = !IsStandardStreamOperand(name);
  if (IsConsole(handle)) {
    if (named) CloseHandle(handle);
    *failure = Format(
        "'%s' is a terminal; not writing a binary patch there (redirect it "
        "to a file or a pipe)",
        name);
    return false;
  }
  if (kind == FileKind::kCharacterDevice) {
    // Another device (/dev/null): an output file as before.
    CloseHandle(handle);
    return file_.Open(name, failure);
  }
  stream_ = true;
  stream_open_ = true;
  close_stream_ = named;
  stream_handle_ = handle;
  std::memset(stream_cut_, kStreamCutByte, sizeof stream_cut_);
  interrupt_line_ = EscapeControls(Format("%s: interrupted; '%s' is incomplete",
                                          owner_.program, name)) +
                    "\n";
  owner_.NoteMessage(interrupt_line_.c_str());
  owner_.NoteStreamEnd(stream_handle_, stream_cut_, sizeof stream_cut_);
  return true;
}

void PatchOutput::CutStream() {
  if (!stream_open_) return;
  WriteAll(stream_handle_, stream_cut_, sizeof stream_cut_);
}

bool PatchOutput::Commit(std::string* failure) {
  if (!stream_) return file_.Commit(failure);
  owner_.NoteStreamEnd(nullptr, nullptr, 0);
  owner_.NoteMessage(nullptr);
  stream_open_ = false;
  if (close_stream_ && !CloseHandle(stream_handle_)) {
    *failure = SystemFailure("cannot write", name_, GetLastError());
    return false;
  }
  return true;
}

bool PatchOutput::Discard() {
  if (!stream_) return file_.Discard();
  if (!stream_open_) return false;
  owner_.NoteStreamEnd(nullptr, nullptr, 0);
  owner_.NoteMessage(nullptr);
  stream_open_ = false;
  if (close_stream_) CloseHandle(stream_handle_);
  return true;
}

bool SpoolStream(const char* program, const char* name, const char* what,
                 const char* beside, uint8_t* buffer, uint32_t buffer_size,
                 FileHandle* file, std::string* failure) {
  FileHandle stream;
  if (OpenInput(name, &stream) == nullptr) {
    *failure = SystemFailure("cannot open", name, GetLastError());
    return false;
  }
  const bool ok = SpoolOpenStream(program, stream.handle, name, what, beside,
                                  buffer, buffer_size, file, failure);
  ReleaseInput(&stream);
  return ok;
}

bool SpoolOpenStream(const char* program, HANDLE stream, const char* name,
                     const char* what, const char* beside, uint8_t* buffer,
                     uint32_t buffer_size, FileHandle* file,
                     std::string* failure) {
  HANDLE scratch = CreateScratchFile(program, TemporaryFolder());
  if (scratch == nullptr)
    scratch = CreateScratchFile(program, FolderOf(beside));
  if (scratch == nullptr) {
    *failure = Format(
        "cannot make a temporary file for %s from '%s', in the "
        "temporary folder or beside '%s': %s",
        what, name, beside, DescribeSystemError(GetLastError()).c_str());
    return false;
  }
  bool ok = true;
  for (;;) {
    DWORD count = 0;
    const bool read = ReadAll(stream, buffer, buffer_size, &count);
    const DWORD read_error = read ? NO_ERROR : GetLastError();
    if (count != 0 && !WriteAll(scratch, buffer, count)) {
      *failure = Format(
          "cannot write the temporary copy of %s from "
          "'%s': %s",
          what, name, DescribeSystemError(GetLastError()).c_str());
      ok = false;
      break;
    }
    if (!read) {
      *failure = SystemFailure("cannot read", name, read_error);
      ok = false;
      break;
    }
    if (count < buffer_size) break;  // the end of the stream
  }
  if (ok && !MoveFilePosition(scratch, 0, FILE_BEGIN)) {
    *failure = SystemFailure("cannot seek in the temporary copy of", name,
                             GetLastError());
    ok = false;
  }
  if (!ok) {
    CloseHandle(scratch);
    return false;
  }
  file->handle = scratch;
  return true;
}

PatchLikeness ClassifyFile(HANDLE handle) {
  constexpr uint32_t kLook = 65536;
  uint64_t length = 0;
  if (!QueryFileLength(handle, &length) ||
      !MoveFilePosition(handle, 0, FILE_BEGIN)) {
    return PatchLikeness::kNotAPatch;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[kLook]);
  DWORD count = 0;
  const bool read = ReadAll(handle, bytes.get(), kLook, &count);
  MoveFilePosition(handle, 0, FILE_BEGIN);
  if (!read) return PatchLikeness::kNotAPatch;
  // A file that delivered less than its length is judged on what came.
  return ClassifyPatchStart(bytes.get(), count, count < kLook ? count : length);
}
