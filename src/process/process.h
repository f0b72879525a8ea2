#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "process/sandbox.h"

namespace zelk::process {

// The standard streams handed to a child. An absent stream is the null
// device.
struct IO {
  Reader* Stdin = nullptr;
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
};

// A child that ran and ended unsuccessfully. Code is its exit status (1 to
// 255), or -1 when a signal ended it; Err is the platform's description
// ("exit status 7", "signal: killed"), which is also the message.
class ExitError final : public ErrorNode, public exitCoder {
 public:
  ExitError(int code, Error err);
  std::string Message() const override { return Err.Message(); }
  int ExitCode() const override { return Code; }

  int Code;
  Error Err;
};

// The description of a wait status as ExitError prints it: "exit status N",
// or "signal: " and the signal's lower-case name, with " (core dumped)"
// appended when the system reports a core dump.
std::string WaitStatusText(int status);

// Runs program with args in dir, with exactly the environment env
// ("NAME=value" texts), and waits for it. The child leads a new process
// group, so everything it starts is stopped with it: when ctx ends, the
// group gets SIGINT, SIGKILL two seconds later if the child still runs, and
// SIGKILL again once the child has exited.
//
// The result: ctx's error when ctx ended at any point; none when the child
// exited with status 0; an ExitError when it ended otherwise; the start or
// wait failure itself when there is one. With ctx already ended, nothing
// is started.
//
// A stream with a descriptor is given to the child directly; any other is
// served through a pipe that is drained before RunCommand returns.
//
// When in is a terminal and this process is its foreground job, the child's
// group runs as the foreground job instead, as a shell runs one: it may read
// keystrokes and change the terminal's modes, and the terminal comes back
// when it ends. Ctrl-C then interrupts only the group, and an end by SIGINT
// is reported as ctx's cancellation would be (Canceled(), the rest of the
// group killed); Ctrl-Z stops the group and then this process, and resumes
// both when the shell continues this process.
//
// With a ruleset, the child enters it before it runs anything: it and all
// it starts reach only what the rules allow. It then runs in a session of
// its own, without a terminal: standard input is the null device and its
// output goes through pipes. When it ends, every process it started ends
// with it, also one that left its process group. Every child, confined or
// not, gets only its three standard streams of this process's descriptors.
Status RunCommand(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                  std::string_view dir, const std::vector<std::string>& env, Reader* in, Writer* out,
                  Writer* errOut, const Ruleset* ruleset = nullptr);

}  // namespace zelk::process
