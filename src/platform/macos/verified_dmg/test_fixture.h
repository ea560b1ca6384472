/*
 * Builds an installation in a temporary directory and gives tests the means to run the installer
 * against it and see what it did. The constructor lays out the directories and a 1.0.0
 * installation; make_image packs another bundle, and setup points the installer at the same root.
 * The shell scripts and the C++ side share state only through files under that root: events.log,
 * the sockets, and the launch.txt that the probe writes and launch_record waits for.
 */
#pragma once
// A test installation under a private root: an installed bundle whose
// executables are small scripts, the two launchd property lists, update
// images made with the hdiutil stand-in, and a probe in place of the script
// interpreter that records how it was started.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/platform/apple/tools.h"
#include "libs/testing/testing.h"
#include "src/platform/macos/verified_dmg/install_update.h"

namespace vodozarezuv::platform::macos::test {

// The labels also name the property list files, as label plus ".plist".
inline constexpr const char* kDaemonLabel = "net.pelmora.app.Pelmora_service";
inline constexpr const char* kAgentLabel = "net.pelmora.app.Pelmora_server";
inline constexpr const char* kBundleId = "net.pelmora.app.pelmora";

// How the executables of a test bundle behave.
struct BundleSpec {
  // Ends up in Info.plist, in a trailing comment of both property lists and in each start logged
  // to events.log, so a test can tell which bundle a file or process came from.
  std::string version = "1.0.0";
  std::string identifier = kBundleId;
  bool daemon_dies = false;    // the daemon exits soon after it starts, before its state has settled
  bool writer_hangs = false;   // "service --write-plists" never ends
};

class InstallFixture {
 public:
  InstallFixture() : root(dir_.path()) {
    namespace fs = std::filesystem;
    // Agents run as other users and must reach their bundle and sockets.
    ::chmod(root.c_str(), 0755);
    // write_file targets and the launched scripts rely on these directories being there already.
    for (const char* d : {"/Applications", "/Library/LaunchDaemons", "/Library/LaunchAgents", "/var/root", "/bin",
                          "/sim/bin", "/out"})
      fs::create_directories(root + d);
    // Like a real temporary directory it is writable for everyone with the sticky bit set: agents
    // of other users create their socket directories here but cannot remove each other's.
    fs::create_directories(root + "/tmp");
    ::chmod((root + "/tmp").c_str(), 01777);
    app_path = root + "/Applications/Pelmora.app";
    daemon_plist = root + "/Library/LaunchDaemons/" + kDaemonLabel + ".plist";
    agent_plist = root + "/Library/LaunchAgents/" + kAgentLabel + ".plist";
    // Created up front with write access for everyone, because agents running as other users
    // append to it.
    zvk_testing::write_file(root + "/events.log", "", 0666);
    // The three paths above must be set by now, since the bundle's scripts and property lists have
    // them written into their text.
    write_bundle(app_path, BundleSpec{});
    zvk_testing::write_file(daemon_plist, daemon_plist_text("1.0.0"));
    zvk_testing::write_file(agent_plist, agent_plist_text("1.0.0"));
  }

  // KeepAlive makes launchd restart the daemon whenever it ends, and the throttle of 1 second
  // replaces the default of 10, which would slow the tests down.
  std::string daemon_plist_text(const std::string& version) const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Label</key>\n\t<string>" + std::string(kDaemonLabel) + "</string>\n"
           "\t<key>KeepAlive</key>\n\t<true/>\n"
           "\t<key>ThrottleInterval</key>\n\t<integer>1</integer>\n"
           "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + app_path + "/Contents/MacOS/service</string>\n\t</array>\n"
           "\t<key>RunAtLoad</key>\n\t<true/>\n"
           "\t<key>WorkingDirectory</key>\n\t<string>" + app_path + "/Contents/MacOS/</string>\n"
           "</dict>\n</plist>\n<!-- written by " + version + " -->\n";
  }

  // Unlike the daemon, the agent is restarted only after an unsuccessful exit. The two session
  // types let it run at the login window as well as in a user's desktop session.
  std::string agent_plist_text(const std::string& version) const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Label</key>\n\t<string>" + std::string(kAgentLabel) + "</string>\n"
           "\t<key>LimitLoadToSessionType</key>\n\t<array>\n\t\t<string>LoginWindow</string>\n\t\t<string>Aqua</string>\n\t</array>\n"
           "\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n"
           "\t\t<key>AfterInitialDemand</key>\n\t\t<false/>\n\t</dict>\n"
           "\t<key>ThrottleInterval</key>\n\t<integer>1</integer>\n"
           "\t<key>RunAtLoad</key>\n\t<true/>\n"
           "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + app_path + "/Contents/MacOS/Pelmora</string>\n"
           "\t\t<string>--server</string>\n\t</array>\n"
           "\t<key>WorkingDirectory</key>\n\t<string>" + app_path + "/Contents/MacOS/</string>\n"
           "</dict>\n</plist>\n<!-- written by " + version + " -->\n";
  }

  // A bundle at `path` whose executables log their starts to events.log.
  void write_bundle(const std::string& path, const BundleSpec& spec) const {
    namespace fs = std::filesystem;
    fs::create_directories(path + "/Contents/MacOS");
    fs::create_directories(path + "/Contents/Resources");
    // create_directories is subject to the umask, so the modes are set explicitly; other users'
    // agents have to enter these directories.
    for (const auto& p : {path, path + "/Contents", path + "/Contents/MacOS", path + "/Contents/Resources"})
      ::chmod(p.c_str(), 0755);
    zvk_testing::write_file(path + "/Contents/Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                            "\t<key>CFBundleExecutable</key>\n\t<string>Pelmora</string>\n"
                            "\t<key>CFBundleIdentifier</key>\n\t<string>" + spec.identifier + "</string>\n"
                            "\t<key>CFBundleShortVersionString</key>\n\t<string>" + spec.version + "</string>\n"
                            "</dict>\n</plist>\n");
    // The texts name app_path and not `path`: a bundle built for an image already describes the
    // place where it will be installed.
    zvk_testing::write_file(path + "/Contents/Resources/daemon.plist", daemon_plist_text(spec.version));
    zvk_testing::write_file(path + "/Contents/Resources/agent.plist", agent_plist_text(spec.version));
    // Expects $sock to be set by the script around it. The old file goes first because bind fails
    // on an existing path. Python then ends and leaves the socket file behind with nobody
    // listening.
    const std::string bind_socket =
        "  rm -f \"$sock\"\n"
        "  /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \"$sock\"\n";
    // With --server it acts as the agent and makes a socket for its user, for uid 501 in
    // tmp/Pelmora-501/ipc; otherwise it only logs a frontend start. The agent logs after the bind
    // step, so its log line never precedes the socket. The endless loop keeps the process alive
    // for launchd.
    zvk_testing::write_file(path + "/Contents/MacOS/Pelmora",
                            "#!/bin/bash\n"
                            "if [ \"$1\" = \"--server\" ]; then\n"
                            "  mkdir -p " + root + "/tmp/Pelmora-$(id -u)\n"
                            "  sock=" + root + "/tmp/Pelmora-$(id -u)/ipc\n" + bind_socket +
                            "  echo \"agent " + spec.version + " $$ $(id -u)\" >>" + root + "/events.log\n"
                            "else\n"
                            "  echo \"frontend " + spec.version + " $$ $(id -u)\" >>" + root + "/events.log\n"
                            "fi\n"
                            "while :; do sleep 1; done\n",
                            0755);
    // The normal writer copies its own bundle's property lists over the installed ones and exits
    // before the daemon part. The hanging one survives TERM, because the trap only prints and the
    // loop goes on, so it takes a KILL to end it.
    std::string writer = spec.writer_hangs
                             ? "  echo \"writer " + spec.version + " hanging\"\n"
                               "  trap 'echo \"writer got TERM\"' TERM\n"
                               // wait is interrupted by the signal, so the trap runs at once
                               // and not only after the current sleep.
                               "  while :; do sleep 1 & wait $!; done\n"
                             : "  cp \"$bundle/Contents/Resources/daemon.plist\" " + daemon_plist + "\n"
                               "  cp \"$bundle/Contents/Resources/agent.plist\" " + agent_plist + "\n"
                               "  exit 0\n";
    // The bundle is found from the script's own location, two levels above MacOS, so a staged or
    // swapped bundle uses its own Resources. A dying daemon lasts 0.2 s, which must stay below the
    // settle_seconds of 0.5 that setup passes.
    zvk_testing::write_file(path + "/Contents/MacOS/service",
                            "#!/bin/bash\n"
                            "bundle=$(cd \"$(dirname \"$0\")/../..\" && pwd)\n"
                            "if [ \"$1\" = \"--write-plists\" ]; then\n" + writer +
                            "fi\n"
                            "mkdir -p " + root + "/tmp/Pelmora-service\n"
                            "sock=" + root + "/tmp/Pelmora-service/ipc_service\n" + bind_socket +
                            "echo \"daemon " + spec.version + " $$\" >>" + root + "/events.log\n" +
                            (spec.daemon_dies ? "sleep 0.2\nexit 1\n" : "while :; do sleep 1; done\n"),
                            0755);
  }

  // An update image holding a bundle; `edit` changes the bundle first.
  std::string make_image(const BundleSpec& spec, const std::function<void(const std::string&)>& edit = {}) {
    std::string src = root + "/image-src-" + std::to_string(images_);
    // Incremented only here, so source and image share a number: image-src-0 goes with
    // update-0.dmg.
    std::string image = root + "/update-" + std::to_string(images_++) + ".dmg";
    write_bundle(src + "/Pelmora.app", spec);
    // Runs before packing, so the change is part of the image. An empty function means no change.
    if (edit) edit(src + "/Pelmora.app");
    auto made = ::platform::apple::tool_runner().run("/usr/bin/hdiutil", {"create", "-srcfolder", src, image});
    // Throwing ends the test at once; the return value is only ever the path of a finished image.
    if (!made || made->exit_status != 0) throw std::runtime_error("hdiutil create failed");
    std::filesystem::remove_all(src);
    return image;
  }

  // The interpreter the installer starts: records its arguments, process
  // group and standard streams, then ends.
  void install_probe_interpreter() const {
    // The descriptors are read through $$, the script's own process, because inside $(...)
    // standard output is the substitution's pipe. The record is written under another name and
    // then renamed, so launch.txt is complete as soon as it exists. The update script itself is
    // not run.
    zvk_testing::write_file(root + "/bin/bash",
                            "#!/bin/bash\n"
                            "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                            "pgid=$(ps -o pgid= -p $$ | tr -d ' ')\n"
                            "printf 'argc=%s\\narg1=%s\\npid=%s\\npgid=%s\\nstdin=%s\\nstdout=%s\\nstderr=%s\\n' "
                            "\"$#\" \"$1\" \"$$\" \"$pgid\" \"$in\" \"$out\" \"$err\" >" + root + "/launch.tmp\n"
                            "mv " + root + "/launch.tmp " + root + "/launch.txt\n",
                            0755);
  }

  // What the probe recorded, waiting up to 10 s for it.
  std::string launch_record() const {
    // The installer does not wait for the process it starts, so the record may appear after it
    // returns. 200 rounds of 50 ms make the 10 s.
    for (int i = 0; i < 200 && !zvk_testing::file_exists(root + "/launch.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return zvk_testing::read_file(root + "/launch.txt");
  }

  InstallSetup setup(std::vector<std::uint32_t> users = {501}) const {
    InstallSetup s;
    // Tests that need a session or a change of users replace these functions afterwards.
    // bundle_name keeps its default, which matches the name in app_path.
    s.no_active_session = [] { return true; };
    s.gui_session_users = [users] { return users; };
    s.root = root;
    // Tenths of a second where an install waits seconds: the scenarios keep
    // their order of events and take a fraction of the time.
    s.session_recheck_delay = std::chrono::milliseconds(50);
    s.script_waits = {.check_rounds = "40", .settle_seconds = "0.5", .round_seconds = "0.05", .writer_rounds = "40"};
    return s;
  }

  // The staging directories that exist now.
  std::vector<std::string> staging_dirs() const {
    std::vector<std::string> out;
    // The iteration order is unspecified, so the first element means something only when there is
    // exactly one.
    for (const auto& e : std::filesystem::directory_iterator(root + "/tmp"))
      if (e.path().filename().string().starts_with(".norvantaupdate-root-")) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> mount_dirs() const {
    std::vector<std::string> out;
    // The prefix has to match the mktemp template in mount_update_dmg, or leftover mount points
    // would go unnoticed.
    for (const auto& e : std::filesystem::directory_iterator(root + "/tmp"))
      if (e.path().filename().string().starts_with(".norvantamount-")) out.push_back(e.path().string());
    return out;
  }

 private:
  // Must stay declared before root: members are initialized in declaration order, and root is
  // taken from this object's path.
  zvk_testing::TempDir dir_;
  int images_ = 0;

 public:
  const std::string root;
  std::string app_path, daemon_plist, agent_plist;
};

}  // namespace vodozarezuv::platform::macos::test
