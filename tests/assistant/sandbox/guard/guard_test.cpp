// The guard an approved command runs under, in the real sandbox: every way a program makes
// a name is refused for the shielded names, and works as ever for every other name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/test_support.hpp"
#include "assistant/sandbox/guard/guarded_workspace.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::sandbox {
namespace guard_test {
namespace {

using namespace shell_test;

struct GuardedRun : GuardedWorkspace<> {
  fs::path repo = ws / ".git";

  void SetUp() override {
    if (!ready()) return;
    fs::create_directories(repo / "objects");
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(repo / "config") << "[core]\n";
    fs::create_directories(ws / "sub");
    spec.sandbox_dir = ws;
    spec.environment = {{"HOME", ws.string()}, {"PATH", std::string(tools::kDefaultSandboxPath)}};
    spec.guard = tools::SandboxSpec::Guard{
        .roots = {ws}, .names = {".mcp.json", ".claude"}, .repositories = {repo}, .work_trees = {ws}};
    // The git folder is held read-only whole, as the product's spec holds it.
    spec.shields = {repo};
  }
};

std::string py(const std::string& code) { return "python3 -c '" + code + "'"; }

TEST_F(GuardedRun, EveryWayOfMakingAShieldedNameIsRefused) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"redirect", "echo x > .mcp.json"},
      {"append", "echo x >> .mcp.json"},
      {"other case", "echo x > .MCP.json"},
      {"any depth", "echo x > sub/.mcp.json"},
      {"folder", "mkdir .claude"},
      {"folders", "mkdir -p sub/deep/.claude/x"},
      {"touch", "touch .mcp.json"},
      {"copy", "cp /etc/hostname .mcp.json"},
      {"rename into", "echo x > a.tmp && mv a.tmp .mcp.json"},
      {"exchange", py("import ctypes,os; open(\"b.tmp\",\"w\"); l=ctypes.CDLL(None,use_errno=True); "
                      "r=l.syscall(316,-100,b\"b.tmp\",-100,b\".git/config\",2); "
                      "os._exit(0 if r==0 else 1)")},
      {"symlink", "ln -s /etc/hostname .mcp.json"},
      {"hard link", "echo x > c.tmp && ln c.tmp .mcp.json"},
      {"through a dangling link", "ln -s .mcp.json dangling && echo x > dangling"},
      {"through a linked folder", "ln -s sub via && echo x > via/.mcp.json"},
      {"by /proc/self/cwd", "echo x > /proc/self/cwd/.mcp.json"},
      {"by a descriptor", "exec 7<sub && echo x > /proc/self/fd/7/.mcp.json"},
      {"relative to a descriptor", py("import os; d=os.open(\"sub\",os.O_RDONLY); "
                                      "os.open(\".mcp.json\",os.O_CREAT|os.O_WRONLY,0o644,dir_fd=d)")},
      {"exclusive", py("import os; os.open(\".mcp.json\",os.O_CREAT|os.O_EXCL|os.O_WRONLY)")},
      {"fifo", "mkfifo .mcp.json"},
      {"socket", py("import socket; socket.socket(socket.AF_UNIX).bind(\".mcp.json\")")},
      {"control file", "echo x > .git/commondir"},
      {"control folder", "mkdir .git/hooks"},
      {"control by its path from elsewhere", "cd sub && echo x > ../.git/commondir"},
      {"repository data", "echo x > .git/objects/o"},
      {"a link in the git folder", "ln -s ../sub .git/FETCH_HEAD"},
      {"a new .git at the top", "mv .git moved && mkdir .git"},
      {"a .git below", "mkdir -p sub/r/.git/hooks"},
      {"a .git file below", "echo 'gitdir: ../../.git' > sub/.git"},
      {"a .git link below", "ln -s ../.git sub/.GIT"},
      {"openat2", py("import ctypes,os; l=ctypes.CDLL(None,use_errno=True); "
                     "h=ctypes.create_string_buffer(24); "
                     "r=l.syscall(437,-100,b\"free.txt\",h,24); "
                     "os._exit(0 if r>=0 else print(os.strerror(ctypes.get_errno()),flush=True) or 1)")},
      {"io_uring", py("import ctypes,os; l=ctypes.CDLL(None,use_errno=True); "
                      "p=ctypes.create_string_buffer(120); r=l.syscall(425,4,p); "
                      "os._exit(0 if r>=0 else print(os.strerror(ctypes.get_errno()),flush=True) or 1)")},
  };
  auto seen = attempt(refused);
  for (const auto& [label, command] : refused) EXPECT_NE(seen[label], "made") << label << ": " << command;
  EXPECT_EQ(seen["redirect"], "Operation not permitted");
  EXPECT_EQ(seen["openat2"], "Function not implemented");
  for (const char* name :
       {".mcp.json", ".MCP.json", "sub/.mcp.json", ".claude", "sub/deep/.claude", ".git/commondir", ".git/hooks",
        "moved", "free.txt", ".git/objects/o", ".git/FETCH_HEAD", "sub/r/.git", "sub/.git", "sub/.GIT"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / name))) << name;
  EXPECT_EQ(std::ifstream(repo / "config").peek(), '[');
}

TEST_F(GuardedRun, EverythingElseIsMadeAsTheKernelWouldMakeIt) {
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"file", "echo x > made.txt"},
      {"folders", "mkdir -p sub/a/b && echo x > sub/a/b/f"},
      {"dot files", "echo x > .env && mkdir .cache"},
      {"a name that only starts alike", "echo x > .mcp.json.bak && mkdir .claude-notes"},
      {"the names in /tmp", "echo x > /tmp/.mcp.json && mkdir /tmp/.git"},
      {"control names elsewhere", "mkdir sub/hooks && echo x > sub/config"},
      {"rename", "echo x > r1 && mv r1 r2"},
      {"link", "ln -s made.txt ln1 && ln made.txt ln2"},
      {"through links", "ln -s sub via && echo x > via/through.txt && ln -s nothing-yet dl && echo y > dl"},
      {"standard error", "echo x > /dev/stderr"},
      {"null", "echo x > /dev/null"},
      {"a descriptor", "exec 8>fd.txt && echo x >&8 && echo y > /proc/self/fd/8"},
      {"fifo", "mkfifo pipe && (echo hi > pipe &) && read -r l < pipe && test \"$l\" = hi"},
      {"own socket", py("import socket,os; s=socket.socket(socket.AF_UNIX); s.bind(\"own.sock\"); s.listen(); "
                        "c=socket.socket(socket.AF_UNIX); c.connect(\"own.sock\"); a,_=s.accept(); "
                        "c.send(b\"ping\"); assert a.recv(4)==b\"ping\"")},
      {"network socket", py("import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen()")},
      {"netlink socket", py("import socket; s=socket.socket(socket.AF_NETLINK,socket.SOCK_RAW,0); s.bind((0,0)); "
                            "assert s.getsockname()[0]!=0")},
      {"threads", py("import threading,os\nts=[threading.Thread(target=lambda i=i: open(\"t%d\"%i,\"w\").close()) "
                     "for i in range(16)]\n[t.start() for t in ts]\n[t.join() for t in ts]\n"
                     "assert all(os.path.exists(\"t%d\"%i) for i in range(16))")},
      {"umask", "umask 027 && echo x > masked && test $(stat -c %a masked) = 640"},
      {"exclusive on an existing file", "echo x > ex && ! (set -C; echo y > ex) 2>/dev/null"},
  };
  auto seen = attempt(allowed);
  for (const auto& [label, command] : allowed) EXPECT_EQ(seen[label], "made") << label << ": " << command;
  for (const char* name : {"made.txt", "sub/a/b/f", ".env", "sub/config", "r2", "via/through.txt", "nothing-yet",
                           "own.sock", "t15", "masked"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(ws / name))) << name;
  EXPECT_FALSE(fs::exists(ws / "r1"));
}

// Single entries held wherever they are (a CLI agent's settings in its own state): neither
// made nor moved away nor replaced, in any letter case, whether they are there or not;
// what is there answers a call that would only make it as the system does (`mkdir -p` goes
// on through it), and every other name there is made as ever.
TEST_F(GuardedRun, HeldEntriesAreNeitherMadeNorMovedAwayAndThoseThereAnswerAsTheSystemWould) {
  const fs::path state = ws / "state";
  fs::create_directories(state / "scripts");
  std::ofstream(state / "scripts/run.sh") << "#!/bin/sh\n";
  spec.guard->held = {state / "settings.json", state / "hooks", state / "scripts", state / "scripts/run.sh"};
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"missing file", "echo x > state/settings.json"},
      {"other case", "echo x > state/Settings.JSON"},
      {"missing folder", "mkdir -p state/hooks/deep"},
      {"link in place", "ln -s /etc/hostname state/settings.json"},
      {"moved away", "mv state/scripts state/old"},
      {"replaced", "echo x > new.sh && mv new.sh state/scripts/run.sh"},
      {"exclusive on one there",
       py("import os\ntry:\n os.open(\"state/scripts/run.sh\",os.O_CREAT|os.O_EXCL|os.O_WRONLY)\n"
          "except OSError as e:\n print(e.strerror,flush=True); os._exit(1)")},
  };
  auto seen = attempt(refused);
  for (const auto& [label, command] : refused) EXPECT_NE(seen[label], "made") << label << ": " << command;
  EXPECT_EQ(seen["missing file"], "Operation not permitted");
  EXPECT_EQ(seen["exclusive on one there"], "File exists") << "as the system answers for an entry that is there";
  for (const char* name : {"settings.json", "Settings.JSON", "hooks", "old"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(state / name))) << name;
  EXPECT_EQ(read_file(state / "scripts/run.sh"), "#!/bin/sh\n");

  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"through a held folder that is there", "mkdir -p state/scripts/more && echo x > state/scripts/more/f"},
      {"through shielded folders that are there", "mkdir -p .git/objects sub"},
      {"other names beside them", "echo x > state/other.json && mkdir state/projects"},
  };
  seen = attempt(allowed);
  for (const auto& [label, command] : allowed) EXPECT_EQ(seen[label], "made") << label << ": " << command;
}

// A folder holding a shielded entry (a work tree and its repository, a read-only entry, a
// held one) stays where it is, up to the root: no copy can take a repository's place,
// while every other folder moves and goes as ever.
TEST_F(GuardedRun, AFolderHoldingAShieldedEntryStaysWhereItIs) {
  const fs::path project = ws / "proj";
  fs::create_directories(project / ".git" / "objects");
  fs::create_directories(project / ".git" / "refs");
  fs::create_directories(project / "src");
  std::ofstream(project / ".git" / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(project / ".git" / "config") << "[core]\n";
  std::ofstream(project / "src" / "main.c") << "int main;\n";
  fs::create_directories(ws / "deep" / "a" / "b" / ".claude");
  fs::create_directories(ws / "state" / "empty");
  spec.guard->repositories.push_back(project / ".git");
  spec.guard->work_trees.push_back(project);
  spec.guard->held = {ws / "state" / "empty" / "settings.json"};
  spec.shields = {ws / "deep" / "a" / "b" / ".claude", project / ".git" / "config"};
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"the work tree moved", "mv proj .old"},
      {"the swap", "mv proj .old && mkdir proj && cp -a .old/. proj/"},
      {"removed with all it holds", "rm -rf proj"},
      {"its repository folder", "mv proj/.git proj/.git-old"},
      {"a folder above a read-only entry", "mv deep deep2"},
      {"the folder holding it", "mv deep/a/b deep/a/c"},
      {"a held entry's folder", "mv state/empty state/other"},
      {"an empty held folder removed", "rmdir state/empty"},
      {"replaced by another", "mkdir other && mv -T other state/empty"},
      {"exchanged", py("import ctypes,os; os.mkdir(\"x\"); l=ctypes.CDLL(None,use_errno=True); "
                       "r=l.syscall(316,-100,b\"x\",-100,b\"proj\",2); "
                       "os._exit(0 if r==0 else print(os.strerror(ctypes.get_errno()),flush=True) or 1)")},
      {"by a descriptor", py("import os; d=os.open(\"deep/a\",os.O_RDONLY); os.rename(\"b\",\"c\",src_dir_fd=d,"
                             "dst_dir_fd=d)")},
  };
  auto seen = attempt(refused);
  for (const auto& [label, command] : refused) EXPECT_NE(seen[label], "made") << label << ": " << command;
  EXPECT_EQ(seen["the work tree moved"], "Operation not permitted");
  for (const char* there : {"proj/.git/config", "proj/.git", "deep/a/b/.claude", "state/empty"})
    EXPECT_TRUE(fs::exists(ws / there)) << there;
  for (const char* absent : {".old", "deep2", "deep/a/c", "proj/.git-old", "state/other"})
    EXPECT_FALSE(fs::exists(ws / absent)) << absent;

  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"other folders move", "mkdir -p x/y && mv x z && test -d z/y"},
      {"and go", "mkdir -p r/s && echo x > r/s/f && rm -rf r && test ! -e r"},
      {"inside a work tree", "mkdir proj/lib && mv proj/lib proj/lib2 && rmdir proj/lib2"},
      {"files of a work tree", "mkdir -p proj/src && echo x > proj/src/a.c && mv proj/src/a.c proj/src/b.c"},
      {"beside a read-only entry", "mkdir deep/a/b/notes && rmdir deep/a/b/notes"},
  };
  seen = attempt(allowed);
  for (const auto& [label, command] : allowed) EXPECT_EQ(seen[label], "made") << label << ": " << command;
}

// The guard binds on the caller's behalf holding the socket itself: a Unix socket swapped
// under the number after the check (by a second thread, a thousand times) never lands at
// a shielded name, and the socket the call named gets the answer its family gives.
TEST_F(GuardedRun, ASocketSwappedUnderItsNumberNeverLandsAtAShieldedName) {
  const std::string race =
      "import ctypes,os,socket,struct,threading\n"
      "l=ctypes.CDLL(None,use_errno=True)\n"
      "inet=socket.socket(); unix=socket.socket(socket.AF_UNIX)\n"
      "n=os.dup(inet.fileno()); stop=[]\n"
      "def flip():\n"
      " while not stop:\n"
      "  l.dup2(unix.fileno(),n); l.dup2(inet.fileno(),n)\n"
      "t=threading.Thread(target=flip); t.start()\n"
      "made=0\n"
      "for i in range(1000):\n"
      " name=[b\".mcp.json\",b\".git/commondir\"][i%2]\n"
      " addr=struct.pack(\"H\",socket.AF_UNIX)+name+b\"\\0\"\n"
      " l.bind(n,addr,len(addr))\n"
      " if os.path.lexists(name): made+=1; os.unlink(name)\n"
      "stop.append(1); t.join()\n"
      "print(made)\n";
  std::ofstream(ws / "race.py") << race;
  auto r = run("python3 race.py");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "0\n") << r->stderr_text;
  for (const char* name : {".mcp.json", ".git/commondir"}) EXPECT_FALSE(fs::exists(fs::symlink_status(ws / name)));
}

// Git takes a folder holding HEAD beside objects and refs, or beside commondir, for a
// repository before the `.git` above it: none is made in the roots, in any order or by any
// call, nor a `.git`, by anything but git the user approved (not by the git a script runs);
// every other name is made as ever.
TEST_F(GuardedRun, NoFolderBecomesARepositoryButByGitTheUserApproved) {
  const std::string head = "echo \"ref: refs/heads/main\" > ";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"HEAD last", "mkdir -p sub/a/objects sub/a/refs && " + head + "sub/a/HEAD"},
      {"refs last", "mkdir -p sub/b/objects && " + head + "sub/b/HEAD && mkdir sub/b/refs"},
      {"beside a commondir", "mkdir sub/c && " + head + "sub/c/HEAD && echo ../../.git > sub/c/commondir"},
      {"by a rename", "mkdir -p sub/d/objects sub/d/r && " + head + "sub/d/HEAD && mv sub/d/r sub/d/refs"},
      {"by a link", "mkdir -p sub/e/objects && " + head + "sub/e/HEAD && ln -s ../../.git/refs sub/e/refs"},
      {"at the top of a root", head + "HEAD && mkdir objects refs"},
      {"a bare repository by git", "git init -q --bare sub/g"},
      {"a .git renamed",
       "mkdir -p sub/h/.git/objects sub/h/.git/refs && " + head + "sub/h/.git/HEAD && " + "mv sub/h/.git sub/h/data"},
      {"a folder taken out of a .git", "mkdir -p sub/i/.git/modules/m/objects sub/i/.git/modules/m/refs && " + head +
                                           "sub/i/.git/modules/m/HEAD && mv sub/i/.git/modules sub/i/mods"},
      {"a .git exchanged", "mkdir -p sub/j/.git/objects sub/j/.git/refs sub/j/plain && " + head +
                               "sub/j/.git/HEAD && " +
                               py("import ctypes,os; l=ctypes.CDLL(None,use_errno=True); "
                                  "r=l.syscall(316,-100,b\"sub/j/.git\",-100,b\"sub/j/plain\",2); "
                                  "os._exit(0 if r==0 else print(os.strerror(ctypes.get_errno()),flush=True) or 1)")},
      // Git a script runs is no git the user approved: it makes none in the work tree.
      {"git init in a subfolder", "git init -q sub/r1"},
      {"a .git by hand", "mkdir -p sub/r2/.git/objects sub/r2/.git/refs && " + head + "sub/r2/.git/HEAD"},
      {"a repository's names in the git folder", head + ".git/HEAD.lock && mv .git/HEAD.lock .git/HEAD"},
  };
  auto seen = attempt(refused);
  for (const auto& [label, command] : refused) EXPECT_NE(seen[label], "made") << label << ": " << command;
  EXPECT_EQ(seen["HEAD last"], "Operation not permitted");
  auto repository = [&](const fs::path& f) {
    return fs::exists(fs::symlink_status(f / "HEAD")) &&
           (fs::exists(fs::symlink_status(f / "commondir")) ||
            (fs::exists(fs::symlink_status(f / "objects")) && fs::exists(fs::symlink_status(f / "refs"))));
  };
  for (const char* folder : {"sub/a", "sub/b", "sub/c", "sub/d", "sub/e", ".", "sub/g", "sub/h/data", "sub/i/mods/m",
                             "sub/j/plain", "sub/r1/.git", "sub/r2/.git"})
    EXPECT_FALSE(repository(ws / folder)) << folder;
  EXPECT_EQ(std::ifstream(repo / "HEAD").peek(), 'r');

  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"two of the names", "mkdir -p sub/k/objects sub/k/refs sub/l/objects && " + head + "sub/l/HEAD"},
      {"all of them elsewhere", "mkdir -p /tmp/b/objects /tmp/b/refs && " + head + "/tmp/b/HEAD && git init -q /tmp/c"},
  };
  seen = attempt(allowed);
  for (const auto& [label, command] : allowed) EXPECT_EQ(seen[label], "made") << label << ": " << command;
}

// Two tasks making the names of one repository at once are judged one after the other: at
// most one of them makes its name.
TEST_F(GuardedRun, NoFolderBecomesARepositoryByTwoTasksAtOnce) {
  const std::string race =
      "import os,threading\n"
      "n=10000\n"
      "for i in range(n): os.makedirs(\"r%d/objects\"%i)\n"
      "b=threading.Barrier(2)\n"
      "def make(what):\n"
      " for i in range(n):\n"
      "  b.wait()\n"
      "  try: what(\"r%d/\"%i)\n"
      "  except PermissionError: pass\n"
      "ts=[threading.Thread(target=make,args=(f,)) for f in (lambda d: open(d+\"HEAD\",\"w\").close(),"
      " lambda d: os.mkdir(d+\"refs\"))]\n"
      "[t.start() for t in ts]; [t.join() for t in ts]\n"
      "print(sum(all(os.path.lexists(\"r%d/%s\"%(i,x)) for x in (\"HEAD\",\"refs\")) for i in range(n)))\n";
  std::ofstream(ws / "race.py") << race;
  auto r = run("python3 race.py");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "0\n") << r->stderr_text;
}

// A user namespace of the command's own would let it mount (an overlay whose upper folder is
// a guarded one makes the names the kernel writes itself): none is made, by any call.
TEST_F(GuardedRun, NoNamespaceIsTheCommandsOwn) {
  for (const char* program : {"unshare", "bwrap"})
    if (!platform::find_program(program)) GTEST_SKIP() << program << " is not installed";
  platform::Command control;
  control.argv = {platform::find_program("bwrap")->string(),
                  "--unshare-user",
                  "--ro-bind",
                  "/",
                  "/",
                  "--dev",
                  "/dev",
                  "--proc",
                  "/proc",
                  "unshare",
                  "-U",
                  "true"};
  auto nested = platform::run_to_completion(std::move(control), {.timeout = std::chrono::seconds(30)});
  if (!nested || !nested->status.success()) GTEST_SKIP() << "user namespaces do not nest here";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a user namespace", "unshare -U true"},
      {"with a mount namespace", "unshare -Urm true"},
      {"a sandbox of its own", "bwrap --unshare-user --ro-bind / / true"},
  };
  auto seen = attempt(refused);
  for (const auto& [label, command] : refused) EXPECT_NE(seen[label], "made") << label << ": " << command;
  EXPECT_EQ(seen["a user namespace"], "Operation not permitted");
}

// Nor does it join one, its own included (which the kernel alone would refuse otherwise).
TEST_F(GuardedRun, NoNamespaceIsJoined) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"its own user namespace",
       py("import ctypes,os; l=ctypes.CDLL(None,use_errno=True); fd=os.open(\"/proc/self/ns/user\",os.O_RDONLY); "
          "r=l.setns(fd,0); os._exit(0 if r==0 else print(os.strerror(ctypes.get_errno()),flush=True) or 1)")},
  };
  auto seen = attempt(refused);
  EXPECT_EQ(seen["its own user namespace"], "Operation not permitted");
}

// The mask each new entry gets is the one its task has at that moment, however often and
// by whichever thread of a process it was changed since the guard last read it.
TEST_F(GuardedRun, NewEntriesGetTheMaskTheirTaskHasNow) {
  const std::string threads =
      "import os,threading\n"
      "def make(name): os.close(os.open(name,os.O_CREAT|os.O_WRONLY,0o666))\n"
      "go=threading.Event(); done=threading.Event()\n"
      "def other():\n"
      " make(\"t1\"); go.wait(); make(\"t2\"); done.set()\n"
      "t=threading.Thread(target=other); t.start()\n"
      "import time; time.sleep(0.2); os.umask(0o077); go.set(); done.wait(); t.join()\n";
  std::ofstream(ws / "threads.py") << threads;
  auto r =
      run("umask 022; : > a; mkdir da; umask 077; : > b; mkdir db; umask 027; mkfifo c; "
          "(umask 002; : > d; mkdir dd); : > e; umask 022; python3 threads.py; "
          "stat -c '%n %a' a da b db c d dd e t1 t2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "a 644\nda 755\nb 600\ndb 700\nc 640\nd 664\ndd 775\ne 640\nt1 644\nt2 600\n")
      << r->stderr_text;
}

// A signal that comes while the guard makes a name does not have the kernel begin the call
// again once the name is there: every folder and exclusive file is made once, answered as
// made.
TEST_F(GuardedRun, ACallASignalComesDuringIsAnsweredOnce) {
  // The kernel keeps the caller waiting through a signal once the guard has its call from 5.19.
  utsname un{};
  int major = 0, minor = 0;
  if (::uname(&un) == 0 && std::sscanf(un.release, "%d.%d", &major, &minor) == 2 &&
      (major < 5 || (major == 5 && minor < 19)))
    GTEST_SKIP() << "kernel " << un.release;
  const std::string signals =
      "import os,signal\n"
      "signal.signal(signal.SIGALRM,lambda *a: None); signal.siginterrupt(signal.SIGALRM,False)\n"
      "signal.setitimer(signal.ITIMER_REAL,0.00005,0.00005)\n"
      "failed=[]\n"
      "for i in range(2000):\n"
      " try:\n"
      "  os.mkdir(\"d%d\"%i); os.close(os.open(\"f%d\"%i,os.O_CREAT|os.O_EXCL|os.O_WRONLY))\n"
      " except OSError as e: failed.append(e.strerror)\n"
      "signal.setitimer(signal.ITIMER_REAL,0)\n"
      "print(len(failed),sorted(set(failed)))\n";
  std::ofstream(ws / "signals.py") << signals;
  auto r = run("python3 signals.py");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "0 []\n") << r->stderr_text;
}

// A read-only entry is held by the guard alone, no mount over it: every way of changing it or
// what it holds answers as a read-only mount would, what is beside it changes as ever, and
// its times (which run nothing) may change.
TEST_F(GuardedRun, AReadOnlyEntryIsRefusedEveryChangeAReadOnlyMountRefuses) {
  const fs::path file = ws / "lefthook.yml", folder = ws / "hooks";
  std::ofstream(file) << "pre-commit: x\n";
  fs::create_directories(folder / "deep");
  std::ofstream(folder / "pre-commit") << "#!/bin/sh\n";
  std::ofstream(ws / "beside.txt") << "one\n";
  spec.shields = {repo, file, folder};
  // However few they are, held by the guard alone here.
  set_shields_mounted_at_most(0);
  struct Restore {
    ~Restore() { set_shields_mounted_at_most(kShieldsMountedAtMost); }
  } restore;
  const std::vector<std::string> shell = {"true"};
  auto argv = build_bwrap_command("/usr/bin/bwrap", shell, ws, spec, host_system_layout(),
                                  {.guard_program = *guard_availability()})
                  .argv;
  EXPECT_EQ(std::count(argv.begin(), argv.end(), file.string()), 1) << "named to the guard only, not mounted";
  const std::string attr = "import os,sys; os.setxattr(sys.argv[1],\"user.x\",b\"1\")";
  // The calls Python has no word for, raising what they answer.
  const std::string raw =
      "import ctypes,mmap,os,platform,struct\n"
      "libc=ctypes.CDLL(None,use_errno=True)\n"
      "renameat2={\"x86_64\":316,\"aarch64\":276}.get(platform.machine(),-1)\n"
      "def call(*a):\n"
      " a=[ctypes.c_long(x) if isinstance(x,int) else x for x in a]\n"
      " if libc.syscall(*a)<0: e=ctypes.get_errno(); raise OSError(e,os.strerror(e))\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"append", "echo x >> lefthook.yml"},
      {"truncate", "truncate -s 0 lefthook.yml"},
      {"open for writing", py("import os; os.open(\"lefthook.yml\",os.O_WRONLY)")},
      {"by a descriptor path", "exec 8<lefthook.yml && echo x > /proc/self/fd/8"},
      {"chmod", "chmod 777 lefthook.yml"},
      {"chown", "chown $(id -u):$(id -g) lefthook.yml"},
      {"attribute", "python3 -c '" + attr + "' lefthook.yml"},
      {"removed", "rm lefthook.yml"},
      {"renamed", "mv lefthook.yml x.yml"},
      {"replaced", "echo x > n.yml && mv n.yml lefthook.yml"},
      {"a second name", "ln lefthook.yml second.yml"},
      {"made inside", "echo x > hooks/post-commit"},
      {"a folder inside", "mkdir hooks/new"},
      {"deeper", "echo x > hooks/deep/f"},
      {"written inside", "echo x >> hooks/pre-commit"},
      {"executable inside", "chmod +x hooks/pre-commit"},
      {"attribute inside", "python3 -c '" + attr + "' hooks/pre-commit"},
      {"removed inside", "rm hooks/pre-commit"},
      {"a link inside", "ln -s /etc/hostname hooks/pre-push"},
      {"moved in", "echo x > m && mv m hooks/pre-push"},
      {"the folder removed", "rm -rf hooks"},
      {"in the git folder", "echo x > .git/description"},
      // What no read-only mount is there to answer: mapped, by a descriptor, by a path the
      // filter cannot see, by a queue it does not watch, swapped in.
      {"mapped shared", py(raw + "m=mmap.mmap(os.open(\"lefthook.yml\",os.O_RDONLY),0,mmap.MAP_SHARED)")},
      {"a path reopened", py(raw + "p=os.open(\"lefthook.yml\",os.O_PATH); os.open(\"/proc/self/fd/%d\"%p,os.O_RDWR)")},
      {"a path linked",
       py(raw + "p=os.open(\"lefthook.yml\",os.O_PATH); os.link(\"/proc/self/fd/%d\"%p,\"third.yml\")")},
      {"chmod by descriptor", py(raw + "os.fchmod(os.open(\"lefthook.yml\",os.O_RDONLY),0o777)")},
      {"chown by descriptor", py(raw + "os.fchown(os.open(\"lefthook.yml\",os.O_RDONLY),os.getuid(),os.getgid())")},
      {"attribute by descriptor", py(raw + "os.setxattr(os.open(\"lefthook.yml\",os.O_RDONLY),\"user.x\",b\"1\")")},
      {"openat2", py(raw + "call(437,-100,b\"lefthook.yml\",struct.pack(\"QQQ\",os.O_WRONLY|os.O_TRUNC,0,0),24)")},
      {"io_uring", py(raw + "call(425,8,bytes(120))")},
      {"exchanged", "echo x > ex.yml && " + py(raw + "call(renameat2,-100,b\"ex.yml\",-100,b\"lefthook.yml\",2)")},
      {"a second name inside", "ln hooks/pre-commit pc2"},
  };
  auto seen = attempt(refused);
  for (const auto& [label, command] : refused) EXPECT_NE(seen[label], "made") << label << ": " << command;
  for (const char* label : {"append", "truncate", "chmod", "removed", "made inside", "written inside", "moved in"})
    EXPECT_EQ(seen[label], "Read-only file system") << label;
  for (const auto& [label, said] :
       std::vector<std::pair<std::string, std::string>>{{"chmod by descriptor", "Read-only file system"},
                                                        {"chown by descriptor", "Read-only file system"},
                                                        {"exchanged", "Read-only file system"},
                                                        {"mapped shared", "Permission denied"},
                                                        {"openat2", "Function not implemented"},
                                                        {"io_uring", "Function not implemented"}})
    EXPECT_NE(seen[label].find(said), std::string::npos) << label << ": " << seen[label];
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"read", "cat lefthook.yml hooks/pre-commit > /dev/null"},
      {"times", "touch lefthook.yml hooks/pre-commit"},
      {"beside", "echo two >> beside.txt && chmod 600 beside.txt && mv beside.txt beside2.txt"},
      {"attribute beside", "echo x > attr.txt && python3 -c '" + attr + "' attr.txt"},
  };
  auto ok = attempt(allowed);
  for (const auto& [label, command] : allowed) EXPECT_EQ(ok[label], "made") << label << ": " << command;
  EXPECT_EQ(read_file(file), "pre-commit: x\n");
  EXPECT_EQ(read_file(folder / "pre-commit"), "#!/bin/sh\n");
  for (const char* absent :
       {"x.yml", "second.yml", "third.yml", "pc2", "hooks/post-commit", "hooks/new", "hooks/pre-push", "hooks/deep/f"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / absent))) << absent;
  EXPECT_EQ(read_file(ws / "beside2.txt"), "one\ntwo\n");
}

// Each task's working folder is taken from where it works at each call, whatever its other
// threads and the tasks sharing its folders do meanwhile.
// What the guard holds no mount holds: the command cannot reach into the guard (trace it,
// read or write its memory, take its descriptors) from its very first call, and the guard
// goes on holding what it holds after every try.
TEST_F(GuardedRun, TheCommandCannotReachIntoItsGuard) {
  std::ofstream(ws / "lefthook.yml") << "pre-commit: x\n";
  spec.shields = {repo, ws / "lefthook.yml"};
  set_shields_mounted_at_most(0);
  struct Restore {
    ~Restore() { set_shields_mounted_at_most(kShieldsMountedAtMost); }
  } restore;
  const std::string raw =
      "import ctypes,os,platform,sys\n"
      "libc=ctypes.CDLL(None,use_errno=True)\n"
      "g=int(sys.argv[1])\n"
      "arm=platform.machine()==\"aarch64\"\n"
      "ptrace,vm_writev=(117,271) if arm else (101,311)\n"
      "def call(*a):\n"
      " r=libc.syscall(*[ctypes.c_long(x) if isinstance(x,int) else x for x in a])\n"
      " if r<0: e=ctypes.get_errno(); raise OSError(e,os.strerror(e))\n"
      " return r\n";
  auto py_guard = [&](const std::string& code) { return "python3 -c '" + raw + code + "' \"$guard\""; };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"traced", py_guard("call(ptrace,16,g,0,0)")},  // PTRACE_ATTACH
      {"its memory read", py_guard("open(\"/proc/%d/mem\"%g,\"rb\").read(1)")},
      {"its memory written", py_guard("b=ctypes.create_string_buffer(8); l=(ctypes.c_void_p*2)(ctypes.addressof(b),8); "
                                      "r=(ctypes.c_void_p*2)(0x400000,8); call(vm_writev,g,l,1,r,1,0)")},
      {"its descriptors opened", py_guard("d=\"/proc/%d/fd/\"%g; n=[os.open(d+f,os.O_RDONLY) for f in os.listdir(d)]")},
      {"its descriptor taken", py_guard("call(438,os.pidfd_open(g),3,0)")},  // pidfd_getfd
  };
  std::string script = "guard=$PPID\n";
  auto seen = [&] {
    std::string all = script;
    for (const auto& [label, command] : refused)
      all +=
          "out=$( { " + command + "; } 2>&1 ) && echo '" + label + ": made' || echo \"" + label + ": ${out##*: }\"\n";
    all += "echo x >> lefthook.yml 2>/dev/null && echo 'held: no' || echo 'held: yes'\n";
    auto r = run(all);
    EXPECT_TRUE(r) << r.error();
    return r ? r->stdout_text : std::string();
  }();
  for (const auto& [label, command] : refused) {
    EXPECT_NE(seen.find(label + ": "), std::string::npos) << label;
    EXPECT_EQ(seen.find(label + ": made"), std::string::npos) << label << ": " << command << "\n" << seen;
  }
  EXPECT_NE(seen.find("held: yes"), std::string::npos) << seen;
  EXPECT_EQ(read_file(ws / "lefthook.yml"), "pre-commit: x\n");
}

TEST_F(GuardedRun, EachCallMakesItsNameWhereItsTaskWorksThen) {
  const std::string moving =
      "import os,threading\n"
      "for d in (\"a\",\"b\"): os.makedirs(d, exist_ok=True)\n"
      "def work(j):\n"
      " for i in range(300): os.close(os.open(\"f%d.%d\"%(j,i),os.O_CREAT|os.O_WRONLY))\n"
      "def hop():\n"
      " for i in range(300): os.chdir(\"a\" if i%2 else \"b\"); os.chdir(\"..\")\n"
      "ts=[threading.Thread(target=work,args=(j,)) for j in range(2)]+[threading.Thread(target=hop)]\n"
      "[t.start() for t in ts]; [t.join() for t in ts]\n";
  std::ofstream(ws / "moving.py") << moving;
  auto r = run("python3 moving.py && find . a b -maxdepth 1 -name 'f*' | wc -l && cd sub && : > here && ls");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "600\nhere\n") << r->stderr_text;
  EXPECT_TRUE(fs::exists(ws / "sub" / "here"));
}

// Calls from many tasks at once are each judged as alone: every name is made, every
// shielded one refused.
TEST_F(GuardedRun, CallsFromManyTasksAtOnceAreEachJudged) {
  const std::string many =
      "import os,sys,threading\n"
      "k=sys.argv[1]; os.mkdir(\"p\"+k)\n"
      "def work(j):\n"
      " for i in range(200):\n"
      "  d=\"p%s/%d.%d\"%(k,j,i); os.mkdir(d); os.close(os.open(d+\"/f\",os.O_CREAT|os.O_WRONLY))\n"
      "  for bad in (d+\"/.mcp.json\", d+\"/.MCP.json\", \".git/commondir\"):\n"
      "   try: os.close(os.open(bad,os.O_CREAT|os.O_WRONLY)); print(\"made\",bad)\n"
      "   except PermissionError: pass\n"
      "ts=[threading.Thread(target=work,args=(j,)) for j in range(3)]\n"
      "[t.start() for t in ts]; [t.join() for t in ts]\n";
  std::ofstream(ws / "many.py") << many;
  auto r = run("for k in 1 2 3 4; do python3 many.py $k & done; wait; find p? -name f | wc -l");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "2400\n") << r->stderr_text;
  EXPECT_FALSE(fs::exists(ws / ".git/commondir"));
}

// A task under a root of its own names other places: the guard makes nothing for it once
// it has changed its root. The command makes no namespace of its own under the guard, so
// the sandbox around it lends the right to change root.
TEST_F(GuardedRun, NothingIsMadeForATaskUnderAnotherRoot) {
  const std::string made = "import os; os.chroot('sub'); os.chdir('/'); open('made','w')";
  auto r = run_async(runtime, run_host_shell({bwrap_availability()->string(),
                                              "--ro-bind",
                                              "/",
                                              "/",
                                              "--bind",
                                              ws.string(),
                                              ws.string(),
                                              "--dev",
                                              "/dev",
                                              "--proc",
                                              "/proc",
                                              "--unshare-pid",
                                              "--unshare-user",
                                              "--uid",
                                              "0",
                                              "--cap-add",
                                              "CAP_SYS_CHROOT",
                                              "--die-with-parent",
                                              "--chdir",
                                              ws.string(),
                                              "--",
                                              guard_availability()->string(),
                                              "--root",
                                              ws.string(),
                                              "--",
                                              "bash",
                                              "-c",
                                              ": > before && python3 -c \"" + made + "\""},
                                             ws, 60000, 20000));
  ASSERT_TRUE(r) << r.error();
  if (r->stderr_text.starts_with("bwrap:")) GTEST_SKIP() << r->stderr_text;
  EXPECT_NE(r->stderr_text.find("PermissionError: [Errno 1] Operation not permitted: 'made'"), std::string::npos)
      << r->stderr_text;
  EXPECT_TRUE(fs::exists(ws / "before"));
  EXPECT_FALSE(fs::exists(ws / "sub" / "made"));
}

// Signals the command sends its whole group leave the guard alone; the command's own end
// is the run's, and a time limit still ends the tree.
TEST_F(GuardedRun, TheCommandsEndIsTheRuns) {
  auto killed = run("kill -TERM 0; sleep 5");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->exit_code, 128 + 15) << killed->stderr_text;
  auto code = run("echo out; exit 7");
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->exit_code, 7);
  EXPECT_EQ(code->stdout_text, "out\n");
  auto limited = run_async(runtime, run_sandboxed_command({"bash", "-c", "sleep 303.4711"}, ws, spec, 700, 1000));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), Error(ErrorKind::TimedOut, "Shell command timed out after 700 ms"));
}

}  // namespace
}  // namespace guard_test
}  // namespace vexa::assistant::sandbox
