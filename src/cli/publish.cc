/*
 * Runs zelk publish. parsePublishArguments fills publish::Options from the shared option table.
 * runPublish resolves the directories, loads the registry configuration and wires a registry
 * client, a git checker, a packer and the script lifecycle into a Publisher. Prepare builds a plan
 * that is shown before anything is sent; unless the run is dry or --yes is given, an interactive
 * confirmation is required. Execute then publishes, taking one-time passwords from NPM_CONFIG_OTP
 * or from a prompt. The outcome is printed and, if asked, written to a file as sorted JSON. All
 * prompts share one promptReader, so bytes buffered past one answer serve the next.
 */
#include "cli/internal/publish.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "cli/app.h"
#include "cli/internal/commands.h"
#include "cli/internal/pack.h"
#include "cli/registry_adapters.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "publish/git.h"
#include "publish/publisher.h"
#include "registry/client.h"
#include "registry/config.h"
#include "script/runner.h"

namespace zelk::cli {
namespace {

// Also drops the newline that ReadLine keeps.
std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

// The bytes from start_ to end_ were read but not yet returned and survive between calls. Example:
// "y\n123456\n" arriving in one read gives "y\n" first, leaving start_ at 2, and then "123456\n"
// without another read.
Result<std::string> promptReader::ReadLine() {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      auto n = in_->Read(buffer_.data(), buffer_.size());
      if (!n.ok()) return n.error();
      // A read of 0 bytes is the end: a partial last line comes back without a newline, and the
      // next call gets "EOF".
      if (*n == 0) {
        if (line.empty()) return NewError("EOF");
        return line;
      }
      start_ = 0;
      end_ = *n;
    }
    char* begin = buffer_.data() + start_;
    char* stop = buffer_.data() + end_;
    char* newline = std::find(begin, stop, '\n');
    if (newline != stop) {
      line.append(begin, newline + 1);
      start_ += static_cast<size_t>(newline + 1 - begin);
      return line;
    }
    // No newline yet: keep everything and read again, so a line longer than the buffer builds up
    // over several reads.
    line.append(begin, stop);
    start_ = end_;
  }
}

// The read runs on a detached thread that holds q and reader by shared_ptr, so both outlive this
// call if the context ends first.
Result<std::string> readPromptLine(const Context& ctx, const std::shared_ptr<promptReader>& reader) {
  struct queue {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> result;
  };
  auto q = std::make_shared<queue>();
  // The reader is abandoned when the context ends first; its answer is
  // then dropped.
  std::thread([q, reader] {
    Result<std::string> line = reader->ReadLine();
    std::lock_guard lock(q->mu);
    q->result.emplace(std::move(line));
    q->cv.notify_all();
  }).detach();
  // Without this wake-up the wait would last until a line arrived, however long after the context
  // ended.
  OnDoneScope wake(ctx, [q] {
    std::lock_guard lock(q->mu);
    q->cv.notify_all();
  });
  std::unique_lock lock(q->mu);
  // The predicate is checked under q->mu, the mutex that both the reader thread and the wake-up
  // take, so no notify falls between the check and the sleep.
  q->cv.wait(lock, [&] { return q->result.has_value() || ctx.Done(); });
  // A line that is already there wins over an ended context.
  if (q->result) return std::move(*q->result);
  return ctx.Err();
}

Result<bool> promptConfirmation(const Context& ctx, const std::shared_ptr<promptReader>& reader, Writer& out) {
  ZELK_TRY(out.Write("Publish this plan? [y/N] "));
  std::string answer = trimmed(ZELK_TRY(readPromptLine(ctx, reader)));
  // Case is ignored, so "Y" and "YES" are accepted; any other answer, empty included, means no.
  std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
  return answer == "y" || answer == "yes";
}

Result<std::string> promptOTP(const Context& ctx, const std::shared_ptr<promptReader>& reader, Writer& out,
                              const std::string& name) {
  ZELK_TRY(Fprintf(out, "One-time password for %s: ", name));
  std::string password = trimmed(ZELK_TRY(readPromptLine(ctx, reader)));
  // An empty answer is an error and is not sent as a password.
  if (password.empty()) return NewError("one-time password is empty");
  return password;
}

// The scan runs from the end, so the last definition wins; "NAME=" gives "", the same as unset.
std::string environmentValue(const std::vector<std::string>& environment, const std::string& name) {
  std::string prefix = name + "=";
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    if (it->starts_with(prefix)) return it->substr(prefix.size());
  }
  return {};
}

// Writes to a temporary file in the target's directory, so the rename stays on one filesystem and
// replaces the file in one step. RemoveOnExit deletes the temporary file on every early return,
// and Dismiss keeps it once it is renamed. Sync before the rename and SyncDir after it put both
// the data and the new name on disk.
Status writeJSONFile(const std::string& path, std::string_view bytes) {
  std::string dir = platform::Dir(path);
  if (Status st = platform::MkdirAll(dir, 0755); !st.ok())
    return Errorf("create publication summary directory: %w", st.error());
  auto tmp = platform::CreateTemp(dir, ".zelk-summary-*");
  if (!tmp.ok()) return Errorf("create publication summary: %w", tmp.error());
  platform::RemoveOnExit cleanup(tmp->Name());
  ZELK_TRY(tmp->Chmod(0644));
  // The bytes are parsed and written out again with sorted keys; a parse failure returns before
  // the target is touched.
  json::Document doc = ZELK_TRY(json::Parse(bytes));
  json::Writer w({.indent = true, .escape_html = true});
  w.WriteSorted(doc.Root());
  std::string text = w.Take();
  text += '\n';
  ZELK_TRY(tmp->Write(text));
  ZELK_TRY(tmp->Sync());
  ZELK_TRY(tmp->Close());
  if (Status st = platform::Rename(tmp->Name(), path); !st.ok())
    return Errorf("replace publication summary: %w", st.error());
  cleanup.Dismiss();
  return platform::SyncDir(dir);
}

Result<publishArguments> parsePublishArguments(const std::vector<std::string>& args) {
  publishArguments out;
  publish::Options& o = out.options;
  bool tagSeen = false;
  bool summarySeen = false;
  // Each setter captures a field of out by reference; out lives until the function returns.
  auto flag = [](bool& field) { return [&field]() -> Status { field = true; return Ok(); }; };
  const std::vector<option> table = {
      {{"-r", "--recursive"}, flag(o.Recursive), {}},
      {{"--dry-run"}, flag(o.DryRun), {}},
      {{"-y", "--yes"}, flag(out.yes), {}},
      {{"--allow-dirty"}, flag(o.AllowDirty), {}},
      {{"--allow-branch"}, flag(o.AllowBranch), {}},
      {{"--no-git-checks"}, flag(o.IgnoreGitChecks), {}},
      {{"--json"}, flag(out.json), {}},
      {{"--filter"}, {}, [&o](std::string v) -> Status { o.Filters.push_back(std::move(v)); return Ok(); }},
      {{"--tag"}, {}, [&](std::string v) -> Status {
         // A repeated --tag is a usage error, while --filter adds up.
         if (tagSeen) return UsageErrorf("--tag may only be specified once");
         tagSeen = true;
         o.Tag = std::move(v);
         o.TagExplicit = true;
         return Ok();
       }},
      {{"--summary"}, {}, [&](std::string v) -> Status {
         if (summarySeen) return UsageErrorf("--summary may only be specified once");
         summarySeen = true;
         out.summary = std::move(v);
         return Ok();
       }},
  };
  // The one directory operand becomes StartDir.
  ZELK_TRY(parseOptions("publish", args, table, oneDirectory("publish", o.StartDir)));
  return out;
}

Status displayPublishPlan(App& app, bool json, const publish::Plan& plan) {
  // In JSON mode the plan goes to standard error, so standard output carries only the JSON
  // summary.
  if (json) {
    std::string text = ZELK_TRY(publish::PlanJSON(plan));
    return Fprintf(*app.errors, "Publication plan:\n%s\n", text);
  }
  std::string text = "Publication plan:\n";
  for (const std::string& warning : plan.Warnings) text += Sprintf("  WARNING: %s\n", warning);
  for (const publish::PlanEntry& e : plan.Packages) {
    // The action is padded to 18 columns so the names line up.
    text += Sprintf("  %-18s %s@%s -> %s\n", e.Action, e.Name, e.Version, e.Tag);
  }
  return app.output->Write(text);
}

Status writePublishSummary(App& app, const publish::Summary& summary, const publishArguments& args) {
  std::string text = ZELK_TRY(publish::SummaryJSON(summary));
  // Errors are kept instead of returned at once, so the summary file is still written after an
  // output failure and both errors reach the caller.
  Error writeErr;
  if (args.json) {
    if (Status st = app.output->Write(text + "\n"); !st.ok()) writeErr = st.error();
  } else {
    for (const publish::PackageResult& r : summary.Packages) {
      Status st = Fprintf(*app.output, "%s %s@%s (%s)\n", r.Status, r.Name, r.Version, r.Tag);
      if (!st.ok() && writeErr.ok()) writeErr = st.error();
    }
  }
  Error fileErr;
  if (!args.summary.empty()) {
    // The file gets the same JSON that JSON mode prints, with its keys sorted by writeJSONFile.
    if (Status st = writeJSONFile(args.summary, text); !st.ok()) fileErr = st.error();
  }
  return Join(writeErr, fileErr);
}

Status runPublish(App& app, const Context& ctx, const std::vector<std::string>& args) {
  auto parsed = parsePublishArguments(args);
  if (!parsed.ok()) return parsed.error();
  publish::Options& o = parsed->options;
  const std::string wd = ZELK_TRY(app.workingDirectory());
  o.InvocationDir = wd;
  o.StartDir = resolveDirectory(wd, o.StartDir);
  // The summary path is resolved against the working directory like a directory operand.
  if (!parsed->summary.empty()) parsed->summary = resolveDirectory(wd, parsed->summary);
  // Without an environ hook the environment is empty.
  std::vector<std::string> environment = app.environ ? app.environ() : std::vector<std::string>{};

  auto config = loadConfig(*app.errors, o.StartDir, environment);
  if (!config.ok()) return config.error();
  std::unique_ptr<registry::Client> client = registry::NewClient(std::move(*config));
  client->Output = app.errors;
  publishAdapter registry(*client);
  // Scripts and their banners go to standard error: standard output
  // carries only the plan and the outcome.
  scriptLifecycle lifecycle(scriptRunner(app, app.errors, app.errors));
  publish::CommandGitChecker git;
  publish::Publisher publisher(registry, git);
  publisher.Packer = pack::NewPacker(&lifecycle);
  // The packer and the publisher share one lifecycle object, a local that outlives both uses.
  publisher.Lifecycle = &lifecycle;

  auto prepared = publisher.Prepare(ctx, o);
  if (!prepared.ok()) return prepared.error();
  // The plan is shown before any confirmation or upload.
  if (Status st = displayPublishPlan(app, parsed->json, (*prepared)->Plan); !st.ok()) return st.error();

  auto reader = std::make_shared<promptReader>(app.input);
  // Interactive only when the hook exists and returns true.
  bool interactive = app.interactive && app.interactive();
  if (!o.DryRun && !parsed->yes) {
    // A real publication without --yes needs a prompt; dry runs never ask.
    if (!interactive) return NewError("noninteractive publication requires --yes");
    auto yes = promptConfirmation(ctx, reader, *app.errors);
    if (!yes.ok()) return yes.error();
    if (!*yes) return NewError("publication canceled");
  }
  publish::OTPProvider otp;
  // A non-empty NPM_CONFIG_OTP is handed out for every package; otherwise an interactive run
  // prompts on standard error for each package that asks.
  if (std::string fixed = environmentValue(environment, "NPM_CONFIG_OTP"); !fixed.empty()) {
    otp = [fixed](const Context&, const std::string&) -> Result<std::string> { return fixed; };
  } else if (interactive) {
    otp = [&app, reader](const Context& c, const std::string& name) { return promptOTP(c, reader, *app.errors, name); };
  }
  // The summary is written even when Execute fails, and both errors are joined into the result.
  auto [summary, execErr] = (*prepared)->Execute(ctx, otp);
  Status written = writePublishSummary(app, summary, *parsed);
  return Join(execErr.error(), written.error());
}

}  // namespace zelk::cli
