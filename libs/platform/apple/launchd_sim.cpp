/*
 * Acts out launchctl and open without a launchd, keeping the table of loaded jobs as one key=value
 * file per job in a directory named by an environment variable. Loading a job reads its plist,
 * claims its file and detaches a supervisor process, which starts the program, restarts it as
 * KeepAlive asks and rewrites the file when the state changes. Later launchctl runs are separate
 * processes: they learn about a job from its file, stop it with SIGTERM to the supervisor and take
 * the file's disappearance as the end. open shares the detaching steps but makes no table entry.
 */
#include "libs/platform/apple/launchd_sim.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "libs/platform/apple/plist_xml.h"
#include "libs/platform/posix/atomic_file.h"
#include "libs/platform/posix/number.h"
#include "libs/platform/posix/os_error.h"

namespace platform::apple {

namespace {

struct JobSpec {
  std::string label;
  std::vector<std::string> program;
  std::string working_dir;
  bool run_at_load = false;
  bool keep_alive_always = false;
  bool keep_alive_on_failure = false;  // KeepAlive { SuccessfulExit = false }
  // Least number of seconds between two starts of the job; this value holds when the plist has no
  // ThrottleInterval.
  int throttle_s = 10;
};

// Gives nullopt with the reason in err when the plist cannot be used. Optional keys that are
// absent leave the defaults of JobSpec in place.
std::optional<JobSpec> read_job(const std::string& plist, std::string& err) {
  auto root = read_plist_file(plist);
  if (!root || root->kind != PlistValue::Kind::Dict) {
    err = root ? "not a dictionary" : root.error();
    return std::nullopt;
  }
  JobSpec spec;
  if (auto* l = root->member("Label"); l && l->kind == PlistValue::Kind::String) spec.label = l->text;
  if (auto* p = root->member("ProgramArguments"); p && p->kind == PlistValue::Kind::Array)
    for (const auto& a : *p->array) spec.program.push_back(a.text);
  // Program counts only when ProgramArguments gave nothing; it then becomes the sole argument,
  // argv[0].
  if (spec.program.empty())
    if (auto* p = root->member("Program")) spec.program.push_back(p->text);
  if (auto* w = root->member("WorkingDirectory")) spec.working_dir = w->text;
  if (auto* r = root->member("RunAtLoad")) spec.run_at_load = r->flag;
  if (auto* k = root->member("KeepAlive")) {
    // KeepAlive is either a boolean or a dictionary, so at most one of the two flags gets set. A
    // dictionary with SuccessfulExit true sets neither.
    if (k->kind == PlistValue::Kind::Bool) spec.keep_alive_always = k->flag;
    else if (auto* s = k->member("SuccessfulExit"); s && !s->flag) spec.keep_alive_on_failure = true;
  }
  if (auto* t = root->member("ThrottleInterval")) {
    auto seconds = platform::parse_unsigned<unsigned>(t->text);
    // 86400 is accepted and 86401 rejects the whole job; the limit also keeps the cast to int in
    // range.
    if (!seconds || *seconds > 86400) {
      err = "bad ThrottleInterval";
      return std::nullopt;
    }
    spec.throttle_s = static_cast<int>(*seconds);
  }
  if (spec.label.empty() || spec.program.empty()) {
    err = "missing Label or ProgramArguments";
    return std::nullopt;
  }
  return spec;
}

// Empty when the variable is unset, a case launchctl_main turns away before any path is built from
// it.
std::string sim_dir() {
  const char* d = std::getenv(kLaunchdSimDirEnv);
  return d ? d : "";
}

// A user id written in decimal digits only, within uid_t (-1 is no user).
std::optional<uid_t> parse_uid(std::string_view text) {
  auto value = platform::parse_unsigned<uid_t>(text);
  if (!value || *value == static_cast<uid_t>(-1)) return std::nullopt;
  return value;
}

// A process id from the stand-in's own table; 0 when it holds none.
pid_t parse_pid(const std::string& text) {
  // The range matters because the result goes to kill: 0 would signal the caller's own process
  // group, and a value above INT32_MAX would turn negative and address a group or every process.
  auto value = platform::parse_unsigned<std::uint32_t>(text);
  return value && *value > 0 && *value <= static_cast<std::uint32_t>(INT32_MAX) ? static_cast<pid_t>(*value) : 0;
}

// The user a domain's jobs run as; nullopt for a domain that does not exist.
std::optional<uid_t> domain_uid(const std::string& domain) {
  if (domain == "system") return 0;
  if (domain == std::string("login/") + kLoginWindowAsid) return 0;
  // "gui/501" gives 501 and "user/0" gives 0, while "gui/0" and "gui/abc" give nullopt.
  for (const char* prefix : {"gui/", "user/"}) {
    std::string p = prefix;
    if (!domain.starts_with(p)) continue;
    std::string num = domain.substr(p.size());
    auto parsed = parse_uid(num);
    if (!parsed) return std::nullopt;
    uid_t uid = *parsed;
    if (p == "gui/" && uid == 0) return std::nullopt;  // the login window has no gui domain
    return uid;
  }
  return std::nullopt;
}

// Slashes in the domain become underscores so that it stays within one file name: "gui/501" with
// label "agent" is stored as "gui_501#agent".
std::string job_file(const std::string& domain, const std::string& label) {
  std::string d = domain;
  for (char& c : d)
    if (c == '/') c = '_';
  return sim_dir() + "/" + d + "#" + label;
}

using Fields = std::map<std::string, std::string>;

// nullopt means there is no such job. A file just claimed by start_job is still empty and gives an
// empty map, so callers must check for a key before relying on it.
std::optional<Fields> read_fields(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Fields f;
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first '=', so a value may contain more of them: "path=/a=b" gives "/a=b".
    auto eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return f;
}

// Readers see the old or the new table entry, never a partial one.
[[nodiscard]] bool write_fields(const std::string& path, const Fields& f) {
  std::string text;
  for (const auto& [k, v] : f) text += k + "=" + v + "\n";
  return platform::write_file_atomically(path, text, 0644).has_value();
}

// A detached process must not keep the caller's descriptors: whoever reads launchctl's output
// through a pipe would otherwise wait for an end of file until the supervisor exits.
void to_null_stdio() {
  int fd = ::open("/dev/null", O_RDWR);
  if (fd >= 0) {
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
  }
  ::close_range(3, ~0U, 0);
}

// Groups go first and the uid last, because a process that has given up root may no longer change
// its groups. If the uid already matches, the groups stay as they are. A uid without a passwd
// entry uses its own number as gid.
bool become_user(uid_t uid) {
  if (::geteuid() == uid) return true;
  gid_t gid = static_cast<gid_t>(uid);
  if (passwd* pw = ::getpwuid(uid)) gid = pw->pw_gid;
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// The parent gets the child's pid, or -1 if the fork failed. The child never returns: a failed
// setup step or exec ends it with 78, which the supervisor sees as an ordinary exit of the job.
pid_t start_job_process(const JobSpec& spec, uid_t uid) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The supervisor keeps SIGTERM and SIGCHLD blocked, and a signal mask survives both fork and
  // exec. Without this reset the job would not react to the SIGTERM sent at boot-out.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::setsid();
  if (!spec.working_dir.empty() && ::chdir(spec.working_dir.c_str()) != 0) ::_exit(78);
  if (!become_user(uid)) ::_exit(78);
  std::vector<char*> argv;
  std::vector<std::string> store = spec.program;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The job gets a fresh environment of two variables; passing the directory on lets a launchctl
  // started by the job find the same table. execve does not search PATH, so program[0] has to be a
  // path.
  std::string dir_env = std::string(kLaunchdSimDirEnv) + "=" + sim_dir();
  char path_env[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* envp[] = {path_env, dir_env.data(), nullptr};
  ::execve(argv[0], argv.data(), envp);
  ::_exit(78);
}

// The supervisor: runs in its own session until boot-out (SIGTERM).
[[noreturn]] void supervise(const std::string& file, const JobSpec& spec, uid_t uid, Fields fields) {
  ::prctl(PR_SET_NAME, "launchd", 0, 0, 0);
  // Blocked signals stay pending until sigtimedwait collects them, so one that arrives while the
  // loop is busy is not lost.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  fields["supervisor"] = std::to_string(::getpid());
  pid_t job = 0;
  // Set an hour back so that with the default of 10 seconds the first start has nothing to wait
  // for.
  auto last_start = std::chrono::steady_clock::now() - std::chrono::hours(1);
  bool want_start = spec.run_at_load;
  // Brings the table entry in line with job. Without an exit code the last_exit of an earlier run
  // is kept, so it remains readable after a restart.
  auto publish = [&](std::optional<int> exit_code) {
    if (job > 0) {
      fields["pid"] = std::to_string(job);
      fields["state"] = "running";
    } else {
      fields.erase("pid");
      fields["state"] = "not running";
    }
    if (exit_code) fields["last_exit"] = std::to_string(*exit_code);
    // Nobody hears a supervisor; a lost update shows as the previous state.
    (void)write_fields(file, fields);
  };
  // The first write adds the supervisor's pid, which start_job waits for and stop_job needs to
  // send its signal.
  publish(std::nullopt);
  for (;;) {
    if (want_start && job == 0) {
      // With a throttle of 10 s, a job started at 0 s that exits at 3 s leaves 7 s to wait.
      // Nothing sleeps that long: the loop comes round again and starts the job once the rest is
      // down to zero, so SIGTERM is still noticed meanwhile.
      auto wait = last_start + std::chrono::seconds(spec.throttle_s) - std::chrono::steady_clock::now();
      if (wait <= std::chrono::steady_clock::duration::zero()) {
        last_start = std::chrono::steady_clock::now();
        job = start_job_process(spec, uid);
        // A failed fork is tried again after the throttle interval.
        want_start = job < 0;
        // 0 stands for no running job, and a start is considered only then, so fork's -1 must not
        // stay here.
        if (job < 0) job = 0;
        publish(std::nullopt);
      }
    }
    timespec ts{0, 100'000'000};
    // Returns at a signal or after 100 ms. The timeout is needed too, since the end of a throttle
    // wait sends no signal.
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGTERM) break;
    int status = 0;
    pid_t done;
    // Exits close together can merge into one SIGCHLD, so children are reaped until none is left.
    while ((done = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (done != job) continue;
      job = 0;
      bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      // Decided afresh at each exit. With keep_alive_on_failure, exit 0 leaves the job stopped,
      // while exit 3 or death by a signal starts it again.
      want_start = spec.keep_alive_always || (spec.keep_alive_on_failure && !success);
      // Death by a signal is recorded the way shells do it: SIGKILL, signal 9, gives 137.
      publish(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
  // The job has about five seconds, 50 waits of 100 ms, between SIGTERM and SIGKILL. The table
  // file goes only afterwards, because stop_job takes its absence to mean that the job has ended.
  if (job > 0) {
    ::kill(job, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(job, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(job, SIGKILL);
    ::waitpid(job, nullptr, 0);
  }
  ::unlink(file.c_str());
  ::_exit(0);
}

// Returns 0 or the number printed in the message: 125 for an unknown domain, 5 for a plist or
// process failure, 37 when the job's file cannot be claimed. failure is the text the message
// starts with.
int start_job(const std::string& domain, const std::string& plist, const char* failure) {
  auto uid = domain_uid(domain);
  if (!uid) {
    std::fprintf(stderr, "%s: 125: Domain does not support specified action\n", failure);
    return 125;
  }
  std::string err;
  auto spec = read_job(plist, err);
  if (!spec) {
    std::fprintf(stderr, "%s: 5: Input/output error\n", failure);
    return 5;
  }
  std::string file = job_file(domain, spec->label);
  std::filesystem::create_directories(sim_dir());
  // O_EXCL makes the claim atomic: of two loads of the same label in one domain, one creates the
  // file and the other ends with 37.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s: 37: Operation already in progress\n", failure);
    return 37;
  }
  ::close(fd);
  // From here on a failure has to remove the claimed file, or later loads of this label would end
  // with 37.
  auto give_up = [&] {
    ::unlink(file.c_str());
    std::fprintf(stderr, "%s: 5: Input/output error\n", failure);
    return 5;
  };
  Fields fields{{"domain", domain}, {"label", spec->label}, {"path", plist}, {"program", spec->program[0]},
                {"state", "not running"}};
  if (!write_fields(file, fields)) return give_up();
  pid_t first = ::fork();
  if (first < 0) return give_up();
  // The middle process exits at once, so the supervisor is handed to another parent and the caller
  // need not reap it. If the second fork fails, exit status 1 carries that back and the caller
  // gives up.
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second < 0) ::_exit(1);
    if (second != 0) ::_exit(0);
    to_null_stdio();
    supervise(file, *spec, *uid, fields);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return give_up();
  // Like launchd, return once the job has been handed to its supervisor.
  for (int i = 0; i < 50; ++i) {
    // Waits at most about a second, 50 rounds of 20 ms. With RunAtLoad it also looks for the job's
    // pid, so a print right after the load can show it. Running out of rounds still counts as
    // success.
    auto f = read_fields(file);
    if (f && f->contains("supervisor") && (!spec->run_at_load || f->contains("pid"))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Returns 3 when the job has no table entry and otherwise 0, once the file is gone.
int stop_job(const std::string& domain, const std::string& label) {
  std::string file = job_file(domain, label);
  auto fields = read_fields(file);
  if (!fields) return 3;
  pid_t supervisor = fields->contains("supervisor") ? parse_pid((*fields)["supervisor"]) : 0;
  if (supervisor > 0) ::kill(supervisor, SIGTERM);
  // Up to 200 waits of 50 ms, ten seconds, which leaves room for the five seconds the supervisor
  // grants its job.
  for (int i = 0; i < 200 && ::access(file.c_str(), F_OK) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::access(file.c_str(), F_OK) == 0) {  // a wedged supervisor
    if (supervisor > 0) ::kill(supervisor, SIGKILL);
    // With the supervisor killed, nobody else would end the job, so it is killed directly.
    if (pid_t job = fields->contains("pid") ? parse_pid((*fields)["pid"]) : 0; job > 0) ::kill(job, SIGKILL);
    ::unlink(file.c_str());
  }
  return 0;
}

// "gui/501/label" -> ("gui/501", "label"); "system/label" -> ("system", "label")
std::pair<std::string, std::string> split_target(const std::string& target) {
  // The part before the last slash must itself be a domain. "gui/501" would split into "gui",
  // which is none, so the whole text comes back as the domain with an empty label.
  auto slash = target.rfind('/');
  if (slash == std::string::npos) return {target, ""};
  std::string domain = target.substr(0, slash);
  if (domain_uid(domain) || domain.starts_with("login/")) return {domain, target.substr(slash + 1)};
  return {target, ""};
}

// Types other than LoginWindow, System and empty mean the gui domain of the calling user, such as
// "gui/501".
std::string legacy_domain(const std::string& session_type) {
  if (session_type == "LoginWindow") return std::string("login/") + kLoginWindowAsid;
  if (session_type.empty() || session_type == "System") return "system";
  return "gui/" + std::to_string(::getuid());
}

// args[0] is the verb, so reading starts at 1. -w and -F are accepted without effect. A plist that
// fails does not stop the others; the code of the last failure is returned.
int cmd_load(const std::vector<std::string>& args, bool load) {
  std::string session;
  std::vector<std::string> plists;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-w" || args[i] == "-F") continue;
    if (args[i] == "-S" && i + 1 < args.size()) session = args[++i];
    else plists.push_back(args[i]);
  }
  if (plists.empty()) return 64;
  int rc = 0;
  std::string domain = legacy_domain(session);
  for (const auto& plist : plists) {
    if (load) {
      if (int r = start_job(domain, plist, "Load failed"); r != 0) rc = r;
      continue;
    }
    std::string err;
    auto spec = read_job(plist, err);
    if (!spec || stop_job(domain, spec->label) != 0) {
      std::fprintf(stderr, "Unload failed: 113: Could not find specified service\n");
      rc = 113;
    }
  }
  return rc;
}

int cmd_print(const std::string& target) {
  auto [domain, label] = split_target(target);
  // An empty label means that the target names a domain rather than a job.
  if (label.empty()) {
    if (!domain_uid(domain)) {
      std::fprintf(stderr, "Could not find domain for %s\n", domain.c_str());
      return 113;
    }
    std::printf("%s = {\n\ttype = %s\n", domain.c_str(), domain == "system" ? "system" : "user");
    if (domain.starts_with("user/") || domain.starts_with("login/")) std::printf("\tasid = %s\n", kLoginWindowAsid);
    std::printf("}\n");
    return 0;
  }
  auto fields = read_fields(job_file(domain, label));
  if (!fields) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for %s\n", label.c_str(), domain.c_str());
    return 113;
  }
  auto& f = *fields;
  // The active count comes from the pid key, which the supervisor removes when the job exits.
  std::printf("%s = {\n\tactive count = %d\n\tpath = %s\n\tstate = %s\n\n\tprogram = %s\n", target.c_str(),
              f.contains("pid") ? 1 : 0, f["path"].c_str(), f["state"].c_str(), f["program"].c_str());
  if (f.contains("pid")) std::printf("\tpid = %s\n", f["pid"].c_str());
  if (f.contains("last_exit")) std::printf("\tlast exit code = %s\n", f["last_exit"].c_str());
  std::printf("}\n");
  return 0;
}

// Runs the command from args[2] on in the foreground and passes its exit status through. 126 means
// the user could not be switched to, 127 that the command could not be run, and death by a signal
// gives 1. Unlike a job, the command keeps the caller's environment and is looked up in PATH.
int cmd_asuser(const std::vector<std::string>& args) {
  if (args.size() < 3) return 64;
  auto parsed = parse_uid(args[1]);
  if (!parsed) {
    std::fprintf(stderr, "Could not parse user id: %s\n", args[1].c_str());
    return 64;
  }
  uid_t uid = *parsed;
  pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "asuser: fork: %s\n", platform::os_error_message(errno).c_str());
    return 1;
  }
  if (pid == 0) {
    if (!become_user(uid)) ::_exit(126);
    std::vector<std::string> store(args.begin() + 2, args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int launchctl_main(const std::vector<std::string>& args) {
  if (sim_dir().empty()) {
    std::fprintf(stderr, "launchctl stand-in: %s is not set\n", kLaunchdSimDirEnv);
    return 1;
  }
  if (args.empty()) return 64;
  const std::string& verb = args[0];
  if (verb == "bootstrap" && args.size() == 3) return start_job(args[1], args[2], "Bootstrap failed");
  if (verb == "bootout" && (args.size() == 2 || args.size() == 3)) {
    std::string domain, label;
    // One argument is a full target such as "gui/501/agent"; two are a domain and a plist, whose
    // Label names the job. An unreadable plist leaves the label empty and ends in the same error
    // as an unknown job.
    if (args.size() == 2) {
      std::tie(domain, label) = split_target(args[1]);
    } else {
      std::string err;
      auto spec = read_job(args[2], err);
      domain = args[1];
      label = spec ? spec->label : "";
    }
    if (label.empty() || stop_job(domain, label) != 0) {
      std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
      return 3;
    }
    return 0;
  }
  if (verb == "load") return cmd_load(args, true);
  if (verb == "unload") return cmd_load(args, false);
  if (verb == "print" && args.size() == 2) return cmd_print(args[1]);
  if (verb == "asuser") return cmd_asuser(args);
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", verb.c_str());
  return 64;
}

int open_main(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-a") {
    std::fprintf(stderr, "Usage: open -a <application>\n");
    return 1;
  }
  const std::string& app = args[1];
  auto info = read_plist_file(app + "/Contents/Info.plist");
  const PlistValue* exe = info ? info->member("CFBundleExecutable") : nullptr;
  if (!exe || exe->text.empty()) {
    std::fprintf(stderr, "Unable to find application named '%s'\n", app.c_str());
    return 1;
  }
  // The argument serves as the path of the bundle itself; no application folder is searched.
  std::string path = app + "/Contents/MacOS/" + exe->text;
  pid_t first = ::fork();
  if (first < 0) {
    std::fprintf(stderr, "open: fork: %s\n", platform::os_error_message(errno).c_str());
    return 1;
  }
  // Detached with the same double fork as a supervisor. The status read below comes from the
  // middle process, so it tells whether the second fork worked, not whether the program ran.
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second < 0) ::_exit(1);
    if (second != 0) ::_exit(0);
    to_null_stdio();
    char* argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "open: could not start %s\n", app.c_str());
    return 1;
  }
  return 0;
}

}  // namespace platform::apple
