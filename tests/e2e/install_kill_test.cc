// zelk install killed from outside with SIGKILL at the renames of the swap
// and at a sample of the removals of backups, staging bases, the journal
// and the lock, on a three-importer monorepo whose trees hold user files.
// Right after each kill, the recovery alone (a lockfile-only run) must
// leave every importer with its complete old tree or every importer with
// its complete new tree, and nothing of the killed run behind; the next
// install then gives the new trees. strace records a reference run; the
// kills come from a small tracer here that stops only at the calls it
// counts (a seccomp filter hands them to it), since strace does not
// deliver injected signals under that filter.

#include <gmock/gmock.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

const std::vector<std::string> kImporters = {".", "packages/app", "packages/lib"};

// One traced call of a run: its name, its ordinal among the calls of that
// name (what strace's injection counts), whether it succeeded, its arguments.
struct Call {
  std::string name;
  int ordinal = 0;
  bool ok = false;
  std::string args;
};

// Reads strace's output: "<pid> name(args) = result ...".
std::vector<Call> readTrace(const std::string& file) {
  std::vector<Call> calls;
  std::map<std::string, int> counts;
  std::ifstream in(file);
  for (std::string text; std::getline(in, text);) {
    size_t space = text.find(' ');
    size_t open = text.find('(');
    size_t result = text.rfind(") = ");
    if (space == std::string::npos || open == std::string::npos || result == std::string::npos || open < space) {
      continue;
    }
    std::string name = text.substr(space + 1, open - space - 1);
    name.erase(0, name.find_first_not_of(' '));
    calls.push_back({name, ++counts[name], text.compare(result, 5, ") = 0") == 0, text.substr(open + 1, result - open - 1)});
  }
  return calls;
}

// The numbers of the calls a kill point may name.
const std::map<std::string, long>& syscallNumbers() {
  static const std::map<std::string, long> numbers = {
#ifdef SYS_rename
      {"rename", SYS_rename},
#endif
#ifdef SYS_unlink
      {"unlink", SYS_unlink},
#endif
#ifdef SYS_rmdir
      {"rmdir", SYS_rmdir},
#endif
      {"renameat", SYS_renameat},
      {"renameat2", SYS_renameat2},
      {"unlinkat", SYS_unlinkat},
  };
  return numbers;
}

// Runs argv in dir with env and kills it with SIGKILL as it enters the
// ordinal-th call of the syscall number nr, before the call does anything.
// Only that syscall stops the process (a seccomp filter traps it alone).
// Returns whether the process was killed there.
bool runKilledAt(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
                 long nr, int ordinal) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> cargv, cenv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : vars) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.c_str()) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(127);
    ::raise(SIGSTOP);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(127);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  int seen = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) < 0) return false;
    if (WIFEXITED(status)) return false;
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL && seen == ordinal;
    int signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      if (++seen == ordinal) ::kill(pid, SIGKILL);
    } else if (WSTOPSIG(status) != SIGTRAP) {
      signal = WSTOPSIG(status);  // passed on as it came
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
  }
}

// Where to kill a run whose reference trace is calls: every rename (the
// journal's and the swaps'), one removal while the stages are filled, and
// after the last rename every removal of a staging base, the journal and
// the lock, and a sample of the removals inside the backups.
std::vector<Call> killPoints(const std::vector<Call>& calls) {
  std::vector<Call> points;
  size_t firstRename = calls.size(), lastRename = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].name.starts_with("rename")) continue;
    points.push_back(calls[i]);
    firstRename = std::min(firstRename, i);
    lastRename = i;
  }
  std::vector<Call> staging, inBackups;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (!c.ok || c.name.starts_with("rename")) continue;
    if (i < firstRename) staging.push_back(c);
    if (i <= lastRename) continue;
    // Removals by path are of bases, the journal and the lock; relative
    // ones walk a backup.
    if (c.args.starts_with("\"/")) {
      points.push_back(c);
    } else {
      inBackups.push_back(c);
    }
  }
  if (!staging.empty()) points.push_back(staging[staging.size() / 2]);
  constexpr size_t kSamples = 3;
  for (size_t k = 0; k < kSamples && !inBackups.empty(); ++k) {
    points.push_back(inBackups[k * (inBackups.size() - 1) / (kSamples - 1)]);
  }
  return points;
}

class InstallKillTest : public ::testing::Test {
 protected:
  // What an importer holds: its directory's entries and its tree, file
  // sizes and link texts included.
  std::string snapshot() {
    std::string out;
    for (const std::string& importer : kImporters) {
      out += sh("ls -A '" + importer + "' && find '" + importer +
                    "/node_modules' -type f -printf '%p %s\\n' -o -printf '%p %y %l\\n' | sort",
                work())
                 .out;
    }
    return out;
  }
  std::string work() const { return t.path("work"); }
  // Puts a state's manifest and lockfile in place.
  void target(const std::string& state) {
    ASSERT_EQ(sh("cp '" + state + "/package.json' '" + state + "/zelk.lock' work/", t.path()).code, 0);
  }
  // The environment of every run. A traced run works on one thread, so
  // that the counted calls come in the same order every time and the
  // tracer (which follows no new thread) sees them all; the leak checker
  // cannot run under a tracer.
  std::vector<std::string> env(bool traced) {
    std::vector<std::string> out = environment(t, registry.url());
    if (traced) {
      out.push_back("ZELK_CONCURRENCY=1");
      out.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    return out;
  }
  Shell zelk(const std::string& args, const std::string& tracer = "") {
    return sh(tracer + shellEnvironment(env(!tracer.empty())) + "'" + std::string(ZELK_EXECUTABLE) +
                  "' install --cache '" + t.path("cache") + "' " + args,
              work());
  }
  void expectUserFiles() {
    for (const std::string& importer : kImporters) {
      EXPECT_EQ(t.read("work/" + importer + "/node_modules/README.txt"), "notes of " + importer + "\n");
    }
  }

  TempTree t;
  Registry registry{kSource + "/tests/fixtures/registry"};

  // Kills installs at many points between two states of the project and
  // checks that every one leaves the old trees or the new ones.
  void killAndRecover(const std::string& npmrc);
};

void InstallKillTest::killAndRecover(const std::string& npmrc) {
  ASSERT_EQ(sh("strace -V >/dev/null", "/").code, 0) << "strace is needed";
  const std::string offline = "--offline --frozen-lockfile";
  // Two states of the project: "old", and "new" with one more root
  // dependency. Installing both once fills the cache; every later run works
  // offline, swapping the trees from one state to the other.
  copyProject(t, "monorepo", "work");
  t.write("work/.npmrc", npmrc);
  ASSERT_EQ(zelk("").code, 0);
  for (const std::string& importer : kImporters) {
    t.write("work/" + importer + "/node_modules/README.txt", "notes of " + importer + "\n");
  }
  ASSERT_EQ(sh("mkdir ../old ../new && cp package.json zelk.lock ../old/", work()).code, 0);
  std::string manifest = t.read("work/package.json");
  manifest.replace(manifest.find("\"react\""), 0, "\"debug\": \"^4.3.4\",\n    ");
  t.write("work/package.json", manifest);
  ASSERT_EQ(zelk("").code, 0);
  ASSERT_EQ(sh("cp package.json zelk.lock ../new/", work()).code, 0);

  // A traced run each way gives the calls to kill at, and each state's trees.
  std::map<std::string, std::string> trees;
  std::map<std::string, std::vector<Call>> points;
  const std::string reference = "strace -f -qq --seccomp-bpf -e trace=rename,renameat,renameat2,unlink,unlinkat,rmdir "
                                "-o '" + t.path("trace") + "' ";
  for (const std::string state : {"old", "new"}) {
    target(state);
    ASSERT_EQ(zelk(offline, reference).code, 0);
    trees[state] = snapshot();
    points[state] = killPoints(readTrace(t.path("trace")));
  }
  ASSERT_NE(trees["old"], trees["new"]);
  EXPECT_GE(points["old"].size(), 12u);

  // Each point is tried in one direction, the runs alternating: those to
  // the old trees take the even points of their list, those to the new
  // trees the odd ones. Under the sanitizers, where a run is several times
  // slower, every third of those points.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStride = 3;
#else
  constexpr size_t kStride = 1;
#endif
  std::string from = "new";
  std::map<std::string, size_t> next = {{"old", 0}, {"new", 1}};
  for (;;) {
    const std::string to = from == "old" ? "new" : "old";
    std::vector<Call>& list = points[to];
    size_t& i = next[to];
    if (i >= list.size()) break;
    const Call point = list[i];
    i += 2 * kStride;
    SCOPED_TRACE("to the " + to + " trees, killed at " + point.name + " " + std::to_string(point.ordinal) + " (" +
                 point.args + ")");
    target(to);
    auto number = syscallNumbers().find(point.name);
    ASSERT_NE(number, syscallNumbers().end());
    EXPECT_TRUE(runKilledAt({ZELK_EXECUTABLE, "install", "--cache", t.path("cache"), "--offline", "--frozen-lockfile"},
                            work(), env(true), number->second, point.ordinal))
        << "the run did not reach the point";

    Shell recovered = zelk("--lockfile-only --offline");
    ASSERT_EQ(recovered.code, 0) << recovered.out;
    std::string now = snapshot();
    EXPECT_TRUE(now == trees[from] || now == trees[to]) << now;
    expectUserFiles();

    // Where the recovery already finished the swap (the snapshot holds the
    // importers' entries, so nothing was left), the next install would only
    // repeat it.
    if (now != trees[to]) {
      Shell again = zelk(offline);
      ASSERT_EQ(again.code, 0) << again.out;
      EXPECT_EQ(snapshot(), trees[to]);
      expectUserFiles();
    }
    from = to;
  }
}

TEST_F(InstallKillTest, AKilledInstallLeavesAllOldOrAllNewTrees) { killAndRecover(""); }

// The flat layout goes through the same transaction: copies in every
// importer's tree, and the record npm reads beside them.
TEST_F(InstallKillTest, AKilledHoistedInstallLeavesAllOldOrAllNewTrees) { killAndRecover("node-linker=hoisted\n"); }

}  // namespace
}  // namespace zelk::e2e
