#include "script/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/format.h"
#include "manifest/manifest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/self.h"
#include "script/environment.h"
#include "script/internal/shell.h"
#include "workspace/select.h"

namespace zelk::script {
namespace {

using workspace::Target;

// Where and on whose behalf the events of one call run.
struct eventSetting {
  std::string root;
  std::string initCwd;
  std::string operation;
  std::string binRoot{};  // where the bin-directory walk ends; empty: root
};

const std::string* declaredScript(const manifest::Manifest& m, std::string_view name) {
  auto found = m.Scripts.find(name);
  return found == m.Scripts.end() ? nullptr : &found->second;
}

class runnerImpl {
 public:
  explicit runnerImpl(const Runner& r) : r_(r) {}

  Result<std::string> executablePath() const {
    auto path = r_.Executable ? r_.Executable() : platform::Executable();
    if (path.ok()) return path;
    // A binary replaced or removed while it runs still has to be able to
    // run scripts; they just cannot call back into it.
    if (platform::IsNotExist(path.error())) return std::string("zelk");
    return Errorf("locate zelk executable: %w", path.error());
  }

  Result<std::vector<std::string>> environment(const eventSetting& s, const Target& t, const std::string& event,
                                               const std::string& command) const {
    scriptVariables v;
    v.root = s.root;
    v.dir = t.Dir;
    v.binRoot = s.binRoot;
    v.initCwd = s.initCwd;
    v.operation = s.operation;
    v.event = event;
    v.command = command;
    v.execPath = ZELK_TRY(executablePath());
    v.userAgent = "zelk/" + r_.Version;
    v.manifest = t.Manifest.get();
    return scriptEnvironment(r_.Environ ? r_.Environ() : platform::Environ(), v);
  }

  Status runEvent(const Context& ctx, const eventSetting& s, const Target& t, const std::string& event,
                  const std::string& command, const std::vector<std::string>& extra) const {
    Writer* banner = r_.Banner != nullptr ? r_.Banner : r_.IO.Stdout;
    if (banner != nullptr && !r_.Silent) {
      std::string label = t.Manifest->Version ? t.Name + "@" + t.Manifest->Version->String() : t.Name;
      (void)Fprintf(*banner, "\n> %s %s\n> %s\n", label, event, command);
    }
    std::vector<std::string> env = ZELK_TRY(environment(s, t, event, command));
    shellInvocation sh = shellCommand(command, extra);
    Status st = process::RunCommand(ctx, sh.program, sh.args, t.Dir, env, r_.IO.Stdin, r_.IO.Stdout, r_.IO.Stderr,
                                    r_.Confine);
    if (!st.ok()) return MakeError<ExecutionError>(t.Name, event, st.error());
    return Ok();
  }

  // Runs the declared ones among events; an empty name is a caller's bug
  // and stops the call where it stands.
  Status runEvents(const Context& ctx, const eventSetting& s, const Target& t,
                   const std::vector<std::string>& events) const {
    for (const std::string& event : events) {
      if (event.empty()) return NewError("lifecycle event name is empty");
      const std::string* command = declaredScript(*t.Manifest, event);
      if (command == nullptr) continue;
      ZELK_TRY(runEvent(ctx, s, t, event, *command, {}));
    }
    return Ok();
  }

 private:
  const Runner& r_;
};

}  // namespace

std::string ExecutionError::Message() const {
  return Sprintf("package %s: script %q failed: %v", Package, Event, Err.Message());
}

std::string MissingExecutableError::Message() const {
  return Sprintf("no executable %q in node_modules/.bin or PATH", Name);
}

std::string MissingScriptError::Message() const {
  return Sprintf("package %s (%s) has no %q script", Package, Path, Script);
}

Status Runner::Run(const Context& ctx, const Options& o) const {
  if (o.Script.empty()) return NewError("script name is empty");
  const std::string dir = o.Dir.empty() ? std::string(".") : o.Dir;
  workspace::Scope p = ZELK_TRY(workspace::LoadScope(dir));
  std::vector<Target> targets = ZELK_TRY(workspace::SelectTargets(p, o.Select));
  // Every package is checked before the first script runs: a package that
  // lacks the script must not leave the others half built.
  std::vector<Target> runnable;
  runnable.reserve(targets.size());
  for (Target& t : targets) {
    if (declaredScript(*t.Manifest, o.Script) == nullptr) {
      if (o.IfPresent) continue;
      return MakeError<MissingScriptError>(t.Name, t.Path, o.Script);
    }
    runnable.push_back(std::move(t));
  }

  const eventSetting s{p.Root, o.InvocationDir.empty() ? dir : o.InvocationDir, "run-script"};
  runnerImpl impl(*this);
  // Only the main script gets the extra arguments.
  static const std::vector<std::string> kNoArgs;
  const std::pair<std::string, const std::vector<std::string>*> events[] = {
      {"pre" + o.Script, &kNoArgs}, {o.Script, &o.Args}, {"post" + o.Script, &kNoArgs}};
  for (const Target& t : runnable) {
    for (const auto& [event, extra] : events) {
      const std::string* command = declaredScript(*t.Manifest, event);
      if (command == nullptr) continue;
      ZELK_TRY(impl.runEvent(ctx, s, t, event, *command, *extra));
    }
  }
  return Ok();
}

Status Runner::RunLifecycleEvents(const Context& ctx, const std::string& dir, const std::string& invocationDir,
                                  const std::string& operation, const std::vector<std::string>& events) const {
  if (operation.empty()) return NewError("lifecycle operation name is empty");
  const std::string start = dir.empty() ? std::string(".") : dir;
  workspace::Scope p = ZELK_TRY(workspace::LoadScope(start));
  eventSetting s{p.Root, invocationDir.empty() ? start : invocationDir, operation};
  return runnerImpl(*this).runEvents(ctx, s, p.Current, events);
}

Status Runner::RunPackageLifecycleEvents(const Context& ctx, const std::string& packageDir, const std::string& root,
                                         const std::string& initCwd, const std::string& operation,
                                         const std::vector<std::string>& events) const {
  // An installed dependency's manifest is read as published packages write
  // it, and its scripts see only the executables of the node_modules that
  // holds it (which links exactly its own dependencies) before the
  // inherited PATH: nothing else can shadow a command they call.
  manifest::ManifestPtr m = ZELK_TRY(manifest::ReadInstalled(platform::Join(packageDir, "package.json")));
  Target t{m->Name, packageDir, packageDir, m};
  size_t holder = packageDir.rfind("/node_modules/");
  std::string binRoot = holder == std::string::npos ? packageDir : packageDir.substr(0, holder);
  return runnerImpl(*this).runEvents(ctx, eventSetting{root, initCwd, operation, binRoot}, t, events);
}

Status Runner::RunProjectLifecycleEvents(const Context& ctx, const std::shared_ptr<const workspace::Project>& ws,
                                         const std::string& initCwd, const std::string& operation,
                                         const std::vector<std::string>& events) const {
  if (operation.empty()) return NewError("lifecycle operation name is empty");
  const std::string& root = ws->Root;
  workspace::Scope p;
  p.Root = root;
  p.Current = workspace::TargetFromManifest(root, ".", ws->Manifest);
  std::vector<Target> targets;
  if (!ws->Manifest->Workspaces.empty()) {
    p.Workspace = ws;
    // Only a package that declares one of the events needs the order: a
    // workspace whose packages declare none installs even with a cycle.
    bool declared = false;
    for (const workspace::PackagePtr& pkg : p.Workspace->Packages) {
      for (const std::string& event : events) declared |= declaredScript(*pkg->Manifest, event) != nullptr;
    }
    if (declared) {
      workspace::Selection all;
      all.Recursive = true;
      targets = ZELK_TRY(workspace::SelectTargets(p, all));
    }
  }
  targets.push_back(p.Current);
  const eventSetting s{root, initCwd.empty() ? root : initCwd, operation, ""};
  runnerImpl impl(*this);
  for (const Target& t : targets) ZELK_TRY(impl.runEvents(ctx, s, t, events));
  return Ok();
}

Status Runner::Exec(const Context& ctx, const std::string& dir, const std::string& name,
                    const std::vector<std::string>& args) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Errorf("invalid executable name %q", name);
  }
  workspace::Scope p = ZELK_TRY(workspace::LoadScope(dir.empty() ? std::string(".") : dir));
  std::string program;
  for (const std::string& bin : binaryPaths(p.Current.Dir, p.Root)) {
    std::string candidate = platform::Join(bin, name);
    if (::access(candidate.c_str(), X_OK) == 0) {
      program = std::move(candidate);
      break;
    }
  }
  if (program.empty()) {
    // Then the PATH the program was given, as a shell would search it.
    std::vector<std::string> base = Environ ? Environ() : platform::Environ();
    std::string_view path = lookupEnvironment(base, "PATH").value_or("");
    for (size_t start = 0; start <= path.size() && program.empty();) {
      size_t end = path.find(':', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view entry = path.substr(start, end - start);
      if (!entry.empty() && entry[0] == '/') {
        std::string candidate = platform::Join(std::string(entry), name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          program = std::move(candidate);
        }
      }
      start = end + 1;
    }
  }
  if (program.empty()) return MakeError<MissingExecutableError>(name);
  const std::string wd = ZELK_TRY(platform::Abs(dir.empty() ? std::string(".") : dir));
  const eventSetting s{p.Root, wd, "exec", ""};
  std::vector<std::string> env = ZELK_TRY(runnerImpl(*this).environment(s, p.Current, "exec", name));
  // The executable runs where it was asked for, so relative arguments mean
  // what they mean to the user.
  setEnvironment(env, "PWD", wd);
  Status st = process::RunCommand(ctx, program, args, wd, env, IO.Stdin, IO.Stdout, IO.Stderr, Confine);
  if (!st.ok()) return Errorf("%s: %w", name, st.error());
  return Ok();
}

}  // namespace zelk::script
