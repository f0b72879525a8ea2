#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "process/process.h"
#include "script/options.h"
#include "workspace/workspace.h"

namespace zelk::script {

// A script that failed, could not start, or was interrupted. The cause
// stays reachable, so an exit status or a cancellation is still seen by
// whoever decides the exit code.
class ExecutionError final : public ErrorNode {
 public:
  ExecutionError(std::string package, std::string event, Error err)
      : ErrorNode({err}), Package(std::move(package)), Event(std::move(event)), Err(std::move(err)) {}
  std::string Message() const override;

  std::string Package;
  std::string Event;
  Error Err;
};

// A selected package that does not declare the requested script.
class MissingScriptError final : public ErrorNode {
 public:
  MissingScriptError(std::string package, std::string path, std::string script)
      : Package(std::move(package)), Path(std::move(path)), Script(std::move(script)) {}
  std::string Message() const override;

  std::string Package;
  std::string Path;
  std::string Script;
};

// Runs package.json scripts one at a time through /bin/sh with the npm-style
// script environment. A plain value: it keeps no state between calls.
struct Runner {
  // The streams of every script.
  process::IO IO;
  // Where the "> pkg@1.2.3 event" banner of each script goes; unset means
  // IO.Stdout (no banner when that is null too). Silent drops it.
  Writer* Banner = nullptr;
  bool Silent = false;
  // The program's version, for npm_config_user_agent.
  std::string Version;
  // The base environment of every script; unset means the process's own.
  std::function<std::vector<std::string>()> Environ;
  // The running program's path, for npm_execpath; unset means the
  // platform's lookup.
  std::function<Result<std::string>()> Executable;
  // Rules every script process is confined by; absent: none.
  const process::Ruleset* Confine = nullptr;

  // Runs o.Script with its pre and post scripts in every selected package.
  Status Run(const Context& ctx, const Options& o) const;

  // Runs the declared ones among events, in order, in the package located
  // from dir; INIT_CWD is invocationDir, or dir when that is empty.
  Status RunLifecycleEvents(const Context& ctx, const std::string& dir, const std::string& invocationDir,
                            const std::string& operation, const std::vector<std::string>& events) const;

  // Runs the declared ones among events in the package whose package.json
  // lies directly in packageDir, without looking for a project around it.
  Status RunPackageLifecycleEvents(const Context& ctx, const std::string& packageDir, const std::string& root,
                                   const std::string& initCwd, const std::string& operation,
                                   const std::vector<std::string>& events) const;

  // Runs the declared ones among events in every workspace package of the
  // project ws, as already discovered, dependencies first, and then in its
  // root; the first failure ends the call.
  Status RunProjectLifecycleEvents(const Context& ctx, const std::shared_ptr<const workspace::Project>& ws,
                                   const std::string& initCwd, const std::string& operation,
                                   const std::vector<std::string>& events) const;

  // Runs the executable name from the node_modules/.bin directories of the
  // package located from dir (nearest first, up to the project root), else
  // from the inherited PATH, with args, in dir, with the script environment
  // of that package.
  Status Exec(const Context& ctx, const std::string& dir, const std::string& name,
              const std::vector<std::string>& args) const;
};

// An executable that no node_modules/.bin of the package nor PATH holds.
class MissingExecutableError final : public ErrorNode {
 public:
  explicit MissingExecutableError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;

  std::string Name;
};

}  // namespace zelk::script
