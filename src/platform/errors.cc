#include "platform/errors.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace zelk::platform {

std::string ErrnoText(int errnum) {
  // strerrordesc_np is the C locale's text whatever the user's locale; the
  // messages of this program are lower-case, so the first letter is folded
  // ("No such file or directory" becomes "no such file or directory").
  const char* text = strerrordesc_np(errnum);
  if (text == nullptr || *text == '\0') return "errno " + std::to_string(errnum);
  std::string out(text);
  if (out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

namespace {

int errnoIn(const Error& err) {
  auto* e = dynamic_cast<const ErrnoError*>(err.Node());
  return e ? e->Errno : 0;
}

}  // namespace

PathError::PathError(std::string op, std::string path, Error err)
    : ErrorNode({err}), Op(std::move(op)), Path(std::move(path)), Err(std::move(err)), Errno(errnoIn(Err)) {}

std::string PathError::Message() const { return Op + " " + Path + ": " + Err.Message(); }

LinkError::LinkError(std::string op, std::string oldPath, std::string newPath, Error err)
    : ErrorNode({err}),
      Op(std::move(op)),
      Old(std::move(oldPath)),
      New(std::move(newPath)),
      Err(std::move(err)),
      Errno(errnoIn(Err)) {}

std::string LinkError::Message() const { return Op + " " + Old + " " + New + ": " + Err.Message(); }

SyscallError::SyscallError(std::string call, Error err)
    : ErrorNode({err}), Call(std::move(call)), Err(std::move(err)), Errno(errnoIn(Err)) {}

std::string SyscallError::Message() const { return Call + ": " + Err.Message(); }

std::string FileTooLargeError::Message() const { return Sprintf("%s is larger than %d bytes", Path, Limit); }

Error Errno(int errnum) { return MakeError<ErrnoError>(errnum); }

Error NewPathError(std::string_view op, std::string_view path, int errnum) {
  return MakeError<PathError>(std::string(op), std::string(path), Errno(errnum));
}

Error NewLinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, int errnum) {
  return MakeError<LinkError>(std::string(op), std::string(oldPath), std::string(newPath), Errno(errnum));
}

Error NewSyscallError(std::string_view call, int errnum) {
  return MakeError<SyscallError>(std::string(call), Errno(errnum));
}

int ErrnoOf(const Error& err) { 
  if (err.ok()) return 0;
  if (int n = errnoIn(err)) return n;
  for (const Error& cause : err.Causes()) {
    if (int n = ErrnoOf(cause)) return n;
  }
  return 0;
}

namespace {

// Whether any OS error in the chain satisfies pred; unlike ErrnoOf this
// looks past a first errno that does not match, so a joined error with a
// missing file in its second branch still counts.
template <class Pred>
bool anyErrno(const Error& err, Pred pred) {
  if (err.ok()) return false;
  if (int n = errnoIn(err); n != 0 && pred(n)) return true;
  for (const Error& cause : err.Causes()) {
    if (anyErrno(cause, pred)) return true;
  }
  return false;
}

}  // namespace

bool IsNotExist(const Error& err) {
  return anyErrno(err, [](int n) { return n == ENOENT; });
}

bool IsExist(const Error& err) {
  return anyErrno(err, [](int n) { return n == EEXIST || n == ENOTEMPTY; });
}

bool IsPermission(const Error& err) {
  return anyErrno(err, [](int n) { return n == EACCES || n == EPERM; });
}

bool IsNotRegularFile(const Error& err) { return As<NotRegularFileError>(err) != nullptr; }

bool IsFileTooLarge(const Error& err) { return As<FileTooLargeError>(err) != nullptr; }

}  // namespace zelk::platform
