/*
 * Implements the two built-in error nodes: one with a fixed message and optional causes, and one
 * joining several errors with their messages on separate lines. NewError, WrapMessage and Join
 * build these nodes. Is walks causes recursively and compares handles by identity.
 */
#include "base/error.h"
#include "base/result.h"

namespace zelk {
namespace {

class messageError final : public ErrorNode {
 public:
  messageError(std::string message, std::vector<Error> causes)
      : ErrorNode(std::move(causes)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class joinError final : public ErrorNode {
 public:
  explicit joinError(std::vector<Error> errors) : ErrorNode(std::move(errors)) {}
  std::string Message() const override {
    std::string out;
    for (const Error& e : causes_) {
      if (!out.empty()) out += '\n';
      out += e.Message();
    }
    return out;
  }
};

// A shared empty list lets Causes return a reference even for the empty handle.
const std::vector<Error> kNoCauses;

}  // namespace

const std::vector<Error>& Error::Causes() const { return node_ ? node_->Causes() : kNoCauses; }

Error NewError(std::string message) { return MakeError<messageError>(std::move(message), std::vector<Error>{}); }

Error WrapMessage(std::string message, std::vector<Error> causes) {
  return MakeError<messageError>(std::move(message), std::move(causes));
}

Status Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors) {
    if (!e.ok()) kept.push_back(e);
  }
  // Joining only empty handles yields success, not an empty joined error.
  if (kept.empty()) return Ok();
  return MakeError<joinError>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // An empty err matches only an empty target.
  if (err.ok()) return target.ok();
  // Equality is node identity, so an error with the same text but a different node does not match.
  if (err == target) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace zelk
