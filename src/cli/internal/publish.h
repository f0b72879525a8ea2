#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "publish/types.h"

namespace zelk::cli {

class App;

// The command line of zelk publish.
struct publishArguments {
  publish::Options options;
  bool yes = false;
  bool json = false;
  // The summary file as typed; made absolute by the handler.
  std::string summary;
};

// Reads the arguments after "publish"; failures are usage errors.
Result<publishArguments> parsePublishArguments(const std::vector<std::string>& args);

// Lines from a reader through a 4096-byte buffer, shared by the prompts.
class promptReader {
 public:
  explicit promptReader(Reader* in) : in_(in) {}
  // The next line with its newline; at the end of input the characters
  // read so far, or the error "EOF" when there are none.
  Result<std::string> ReadLine();

 private:
  Reader* in_;
  std::array<char, 4096> buffer_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

// One line read in the background; the end of ctx returns its error at
// once and abandons the read.
Result<std::string> readPromptLine(const Context& ctx, const std::shared_ptr<promptReader>& reader);
Result<bool> promptConfirmation(const Context& ctx, const std::shared_ptr<promptReader>& reader, Writer& out);
Result<std::string> promptOTP(const Context& ctx, const std::shared_ptr<promptReader>& reader, Writer& out,
                              const std::string& name);
// The value of the last definition of name in environment, or empty.
std::string environmentValue(const std::vector<std::string>& environment, const std::string& name);
// Replaces path atomically with the JSON document bytes, keys sorted, mode
// 0644.
Status writeJSONFile(const std::string& path, std::string_view bytes);

}  // namespace zelk::cli
