#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace zelk {

// A byte sink. FD is the operating-system descriptor behind it, or -1;
// child processes write straight into a descriptor when there is one.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual int FD() const { return -1; }
};

// A byte source; Read returns 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual int FD() const { return -1; }
};

class FDWriter final : public Writer {
 public:
  explicit FDWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;
  int FD() const override { return fd_; }

 private:
  int fd_;
};

class FDReader final : public Reader {
 public:
  explicit FDReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buffer, size_t size) override;
  int FD() const override { return fd_; }

 private:
  int fd_;
};

// Collects everything written; safe to write from several threads.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

template <class... A>
Status Fprintf(Writer& w, FormatString<A...> format, const A&... args) {
  return w.Write(Sprintf(format, args...));
}

}  // namespace zelk
