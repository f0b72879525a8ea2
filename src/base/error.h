#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

class Error;

// One immutable error. Subclasses are the typed errors of the modules
// (usage errors, exit statuses, registry failures...) and carry their own
// fields; callers find them with As<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The wrapped causes: one for a wrapped error, several for a joined one.
  const std::vector<Error>& Causes() const { return causes_; }

 protected:
  ErrorNode() = default;
  explicit ErrorNode(std::vector<Error> causes);
  std::vector<Error> causes_;
};

// A cheap, copyable handle to an error; the empty handle means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True for the empty handle, which means "no error".
  bool ok() const { return node_ == nullptr; }
  std::string Message() const { return node_ ? node_->Message() : std::string("<nil>"); }
  const ErrorNode* Node() const { return node_.get(); }
  const std::vector<Error>& Causes() const;

  // Identity: two handles are equal when they share the node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

inline ErrorNode::ErrorNode(std::vector<Error> causes) : causes_(std::move(causes)) {}

// An error with a fixed message and no cause.
Error NewError(std::string message);

// An error that carries a process exit status (a failed child process, or
// an error wrapping one); the shell exits with it when it is 1 to 255.
class exitCoder {
 public:
  virtual ~exitCoder() = default;
  virtual int ExitCode() const = 0;
};

// Builds a typed error node in place.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// An error whose message is already formatted and whose causes are given.
Error WrapMessage(std::string message, std::vector<Error> causes);

// Reports whether target is err or one of its causes, walking every
// branch of joined errors.
bool Is(const Error& err, const Error& target);

// Finds the first node of type T (or implementing interface T) in the
// chain of err, depth first, including every branch of joined errors.
template <class T>
const T* As(const Error& err) {
  if (err.ok()) return nullptr;
  if (auto* hit = dynamic_cast<const T*>(err.Node())) return hit;
  for (const Error& cause : err.Causes()) {
    if (auto* hit = As<T>(cause)) return hit;
  }
  return nullptr;
}

}  // namespace zelk
