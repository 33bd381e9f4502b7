// The root guard against the student at the keyboard: an unprivileged user of the test's own,
// the guard started as root for that user's session, every attack made as that user.
#include "support/ChildProcess.hpp"
#include "support/Ports.hpp"
#include "support/TempDir.hpp"
#include "support/TestUser.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::freePort;
using tevorin::test_support::TempDir;
using tevorin::test_support::TestUser;

namespace {

class GuardedStudent : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making a user of its own needs root";
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_exec);
        user_ = std::make_unique<TestUser>(dir_.file("home"));
        ASSERT_TRUE(user_->made()) << user_->error();
        // The user runs a copy: the checkout may be in a folder only root can enter (/root).
        student_ = dir_.file("tevorin-student");
        std::filesystem::copy_file(TEVORIN_STUDENT_BINARY, student_);
        // Executable, not readable, as the package installs it: the kernel starts it non-dumpable.
        std::filesystem::permissions(student_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
        port_ = freePort();
        relayPort_ = freePort();
        // No X server answers on this display: the guard's cover of the screens has nothing to cover.
        guard_ = std::make_unique<ChildProcess>(std::vector<std::string>{TEVORIN_GUARD_BINARY,
                                                                         "--user",
                                                                         user_->name(),
                                                                         "--display",
                                                                         ":1999",
                                                                         "--student",
                                                                         student_,
                                                                         "--port",
                                                                         std::to_string(port_),
                                                                         "--state-dir",
                                                                         dir_.file("state"),
                                                                         "--runtime-dir",
                                                                         dir_.file("run"),
                                                                         "--lock-key",
                                                                         dir_.file("guard-lock.pub"),
                                                                         "--setenv",
                                                                         "TEVORIN_FORBID_POWER=1",
                                                                         "--",
                                                                         "--headless",
                                                                         "--student-name",
                                                                         "Guarded",
                                                                         "--relay-port",
                                                                         std::to_string(relayPort_)},
                                                std::vector<std::string>{}, true);
    }

    void TearDown() override {
        if (guard_) {
            guard_->signal(SIGTERM);
            EXPECT_EQ(guard_->waitForExit(15s), 0) << "the guard did not stop cleanly";
        }
        user_.reset();
    }

    // The pid of the next student the guard reports started, with its restart count.
    std::optional<std::pair<pid_t, int>> nextStart(std::chrono::milliseconds timeout) {
        static const std::regex started(R"(tevorin-student started \(pid (\d+), restarts (\d+)\))");
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = guard_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            std::smatch match;
            if (std::regex_search(*line, match, started))
                return std::pair<pid_t, int>{std::stoi(match[1]), std::stoi(match[2])};
        }
        return std::nullopt;
    }

    // A command made as the user.
    std::pair<int, std::string> asUser(const std::vector<std::string>& command) { return user_->run(command); }

    // What the teacher hears back from a lock sent to the machine's port. A headless student's lock
    // never comes into force, so the teacher waits out its time-out.
    std::string lockAnswer() {
        return ChildProcess::run(
                   {TEVORIN_TEACHER_BINARY, "--timeout", "6", "send", "127.0.0.1:" + std::to_string(port_), "lock"}, {},
                   30s, true)
            .second;
    }

    TempDir dir_;
    std::unique_ptr<TestUser> user_;
    std::string student_;
    std::uint16_t port_ = 0;
    std::uint16_t relayPort_ = 0;
    std::unique_ptr<ChildProcess> guard_;
};

TEST_F(GuardedStudent, KilledByItsUserItIsBackOnTheSamePortAndTheTeacherSeesTheRestart) {
    const auto first = nextStart(20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, 0);
    const auto answer = lockAnswer();
    EXPECT_NE(answer.find(R"("guarded":true,"restarts":0,"tamperResistant":false},"senderID":"sim-Guarded")"),
              std::string::npos)
        << answer;

    // The user may not look inside the student it runs as: not its descriptors (the port's socket
    // among them), not what it holds.
    const auto proc = "/proc/" + std::to_string(first->first);
    for (const auto& look :
         std::vector<std::vector<std::string>>{{"/bin/ls", proc + "/fd"}, {"/bin/cat", proc + "/environ"}}) {
        auto [looked, seen] = asUser(look);
        EXPECT_NE(looked, 0) << look.back() << ": " << seen;
    }

    const auto killedAt = std::chrono::steady_clock::now();
    auto [killed, output] = asUser({"/bin/kill", "-9", std::to_string(first->first)});
    ASSERT_EQ(killed, 0) << output;
    const auto second = nextStart(5s);
    ASSERT_TRUE(second);
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 1s) << "the student was not started again within a second";
    EXPECT_NE(second->first, first->first);
    EXPECT_EQ(second->second, 1);
    // Stopped, it would hold the port and answer nobody: the guard lets it go on. The new child is
    // the user's only once it has changed user, a moment after the guard reports it started.
    std::pair<int, std::string> stop{-1, ""};
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         stop.first != 0 && std::chrono::steady_clock::now() < deadline;) {
        stop = asUser({"/bin/kill", "-STOP", std::to_string(second->first)});
        if (stop.first != 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(stop.first, 0) << stop.second;
    EXPECT_TRUE(guard_->waitForLine("tevorin-student was stopped (signal 19); continued", 5s));
    const auto again = lockAnswer();
    EXPECT_NE(again.find(R"("guarded":true,"restarts":1,"tamperResistant":false},"senderID":"sim-Guarded")"),
              std::string::npos)
        << again;

    // The user's own student cannot listen on the machine's port, so it cannot answer for it.
    ChildProcess own(user_->as({student_, "--headless", "--student-name", "Impostor", "--port", std::to_string(port_)},
                               {"TEVORIN_FORBID_POWER=1"}),
                     {}, true);
    ASSERT_TRUE(own.waitForLine("Tevorin 學生端已啟動：Impostor", 20s));
    EXPECT_EQ(own.seen().back().find("埠 " + std::to_string(port_) + "）"), std::string::npos) << own.seen().back();
    const auto stillGuarded = lockAnswer();
    EXPECT_NE(stillGuarded.find(R"("senderID":"sim-Guarded")"), std::string::npos) << stillGuarded;
    EXPECT_EQ(stillGuarded.find("Impostor"), std::string::npos) << stillGuarded;
    own.signal(SIGKILL);

    // Nor on the relay's port: the guard holds it too.
    for (const auto port : {port_, relayPort_}) {
        auto [bound, bindOutput] = asUser(
            {"/usr/bin/python3", "-c",
             "import socket,sys\nsocket.socket(socket.AF_INET6).bind(('::', int(sys.argv[1])))", std::to_string(port)});
        EXPECT_NE(bound, 0) << port << ": " << bindOutput;
    }

    // A copy the user starts as the machine's student asks the guarded one to show itself and ends.
    auto [copy, copyOutput] =
        ChildProcess::run(user_->as({student_, "--headless"},
                                    {"TEVORIN_FORBID_POWER=1", "TEVORIN_GUARD_RUNTIME_DIR=" + dir_.file("run")}),
                          {}, 30s, true);
    EXPECT_EQ(copy, 0) << copyOutput;
    EXPECT_NE(copyOutput.find("Tevorin 學生端已在執行"), std::string::npos) << copyOutput;
    EXPECT_TRUE(guard_->waitForLine("已有學生端在執行：另一份啟動要求顯示視窗", 10s));

    // The guard's settings are root's alone, and its socket answers the student it started only.
    struct stat state {};
    ASSERT_EQ(::stat(dir_.file("state").c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 0777, 0700u);
    auto [read, readOutput] = asUser({"/bin/cat", dir_.file("state/vault.json")});
    EXPECT_NE(read, 0) << readOutput;
    const std::string ask = "import socket,sys\n"
                            "s=socket.socket(socket.AF_UNIX)\n"
                            "s.connect(sys.argv[1])\n"
                            "try:\n"
                            "  s.sendall(b'{\"op\":\"setLocked\",\"locked\":false}\\n')\n"
                            "  print('answer:', s.recv(100))\n"
                            "except OSError: print('answer: refused')\n";
    auto [asked, reply] = asUser({"/usr/bin/python3", "-c", ask, dir_.file("run/student.sock")});
    // Closed unanswered: nothing to read, or the connection already gone.
    EXPECT_TRUE(reply.find("answer: b''") != std::string::npos || reply.find("answer: refused") != std::string::npos)
        << reply;
    EXPECT_TRUE(guard_->waitForLine("refused a connection from pid", 5s)) << [&] {
        std::string all;
        for (const auto& line : guard_->seen())
            all += line + "\n";
        return all;
    }();
}

// The guard on a machine where users log in and out: it follows seat0's active session as logind
// names it, here a stand-in on a private bus.
TEST(GuardFollowingLogind, MovesTheStudentWithTheActiveSessionAndLeavesTheGreeterAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the guard starts students as another user only as root";
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    TestUser user(dir.file("home"));
    ASSERT_TRUE(user.made()) << user.error();
    const auto student = dir.file("tevorin-student");
    std::filesystem::copy_file(TEVORIN_STUDENT_BINARY, student);
    std::filesystem::permissions(student, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);

    const auto bus = "unix:path=" + dir.file("system_bus");
    ChildProcess busDaemon({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--address=" + bus,
                            "--nofork", "--print-address"},
                           {}, true);
    ASSERT_TRUE(busDaemon.waitForLine("unix:path=", 20s));
    const auto active = dir.file("active");
    const auto activate = [&](const std::string& session) {
        std::ofstream(active + ".new") << session;
        std::filesystem::rename(active + ".new", active);
    };
    activate("c1");
    ChildProcess logind({"/usr/bin/python3", TEVORIN_MOCK_LOGIND, bus, user.name(), active}, {}, true);
    ASSERT_TRUE(logind.waitForLine("ready", 20s));

    ChildProcess guard({TEVORIN_GUARD_BINARY, "--student", student, "--port", std::to_string(freePort()), "--config",
                        dir.file("no-such.conf"), "--state-dir", dir.file("state"), "--runtime-dir", dir.file("run"),
                        "--lock-key", dir.file("guard-lock.pub"), "--setenv", "TEVORIN_FORBID_POWER=1", "--",
                        "--headless", "--student-name", "Seat"},
                       {"DBUS_SYSTEM_BUS_ADDRESS=" + bus}, true);
    EXPECT_TRUE(guard.waitForLine("serving x11 session c1 of " + user.name() + " on :1999", 20s));
    EXPECT_TRUE(guard.waitForLine("tevorin-student started", 20s));
    EXPECT_TRUE(guard.waitForLine("Tevorin 學生端已啟動：Seat", 30s));

    // The user logs out: the greeter gets no student.
    activate("g1");
    EXPECT_TRUE(guard.waitForLine("the active session changed; stopping tevorin-student", 10s));
    EXPECT_TRUE(guard.waitForLine("no graphical session to serve", 10s));
    // The user logs in again, on Wayland this time: a new student there, its restarts counted anew.
    activate("c2");
    EXPECT_TRUE(guard.waitForLine("serving wayland session c2 of " + user.name(), 10s));
    ASSERT_TRUE(guard.waitForLine("tevorin-student started", 10s, 2));
    const auto started = std::find_if(guard.seen().rbegin(), guard.seen().rend(), [](const std::string& line) {
        return line.find("tevorin-student started") != std::string::npos;
    });
    EXPECT_NE(started->find("restarts 0)"), std::string::npos) << *started << ": counted on from the last session";
    guard.signal(SIGTERM);
    EXPECT_EQ(guard.waitForExit(15s), 0);
}

// A self-contained installation, root's, updated the way the student asks for it: the guard checks
// the release the student downloaded, installs it and starts the new program with the same options.
// The program here is a stand-in that writes down its options and, in the old release, hands the
// new one over just as the student does.
TEST(GuardInstallingARelease, TheNewReleaseComesBackWithItsLaunchOptions) {
    if (::geteuid() != 0) GTEST_SKIP() << "the guard starts students as another user only as root";
    namespace fs = std::filesystem;
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    TestUser user(dir.file("home"));
    ASSERT_TRUE(user.made()) << user.error();
    const auto run = [](const std::vector<std::string>& argv) {
        auto [status, out] = ChildProcess::run(argv, {}, 30s, true);
        EXPECT_EQ(status, 0) << argv[0] << ": " << out;
    };
    const std::string program = "#!/usr/bin/python3\n"
                                "import json, os, signal, socket, sys\n"
                                "home = os.path.dirname(os.path.dirname(os.path.realpath(sys.argv[0])))\n"
                                "version = open(os.path.join(home, 'VERSION')).read().strip()\n"
                                "out = os.path.join(os.environ['TEVORIN_TEST_OUT'], version)\n"
                                "open(out + '.new', 'w').write('\\n'.join(sys.argv[1:]))\n"
                                "os.rename(out + '.new', out)\n"
                                "if version == '1.0.0':\n"
                                "    archive = os.environ['TEVORIN_TEST_RELEASE']\n"
                                "    s = socket.socket(socket.AF_UNIX)\n"
                                "    s.connect(os.environ['TEVORIN_GUARD_SOCKET'])\n"
                                "    s.sendall((json.dumps({'op': 'applyUpdate', 'archive': archive,\n"
                                "                           'signature': archive + '.sig'}) + '\\n').encode())\n"
                                "    print('handed over:', s.makefile().readline(), flush=True)\n"
                                "signal.pause()\n";
    const auto makeTree = [&](const fs::path& tree, const std::string& version) {
        fs::create_directories(tree / "bin");
        std::ofstream(tree / "bin" / "tevorin-student") << program;
        fs::permissions(tree / "bin" / "tevorin-student", fs::perms::owner_all | fs::perms::group_read |
                                                              fs::perms::group_exec | fs::perms::others_read |
                                                              fs::perms::others_exec);
        if (!version.empty()) std::ofstream(tree / "VERSION") << version << "\n";
    };
    const auto install = dir.path() / "opt" / "tevorin";
    makeTree(install, "1.0.0");
    fs::permissions(dir.path() / "opt", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    makeTree(dir.path() / "tree", "");
    run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", dir.file("key.pem")});
    run({"/usr/bin/openssl", "pkey", "-in", dir.file("key.pem"), "-pubout", "-out", dir.file("key.pub")});
    // The download as the student keeps it: the user's own files.
    const auto staged = fs::path(user.home()) / "staged";
    run({TEVORIN_SOURCE_DIR "/scripts/make-release", "--key", dir.file("key.pem"), "--out", staged.string(),
         "--version", "2.0.0", "--tree", dir.file("tree")});
    const auto out = dir.path() / "out";
    fs::create_directories(out);
    run({"/bin/chown", "-R", user.name() + ":", staged.string(), out.string()});

    ChildProcess guard({TEVORIN_GUARD_BINARY,
                        "--user",
                        user.name(),
                        "--display",
                        ":1999",
                        "--student",
                        (install / "bin" / "tevorin-student").string(),
                        "--port",
                        std::to_string(freePort()),
                        "--config",
                        dir.file("no-such.conf"),
                        "--state-dir",
                        dir.file("state"),
                        "--runtime-dir",
                        dir.file("run"),
                        "--update-key",
                        dir.file("key.pub"),
                        "--lock-key",
                        dir.file("guard-lock.pub"),
                        "--setenv",
                        "TEVORIN_TEST_OUT=" + out.string(),
                        "--setenv",
                        "TEVORIN_TEST_RELEASE=" + (staged / "Tevorin-Student.tar.gz").string(),
                        "--",
                        "--headless",
                        "--student-name",
                        "Room 12",
                        "--port",
                        "4477"},
                       {}, true);
    EXPECT_TRUE(guard.waitForLine("handed over: {\"ok\":true,\"state\":\"checking\"}", 30s));
    EXPECT_TRUE(guard.waitForLine("the new release is installed", 60s));
    EXPECT_TRUE(guard.waitForLine("tevorin-student started", 30s, 2));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(out / "2.0.0") && std::chrono::steady_clock::now() < deadline)
        guard.readLine(50ms);
    const auto read = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(fs::exists(out / "2.0.0")) << "the new release was not started:\n"
                                           << [&] {
                                                  std::string all;
                                                  for (const auto& line : guard.seen())
                                                      all += line + "\n";
                                                  return all;
                                              }();
    EXPECT_EQ(read(out / "2.0.0"), "--headless\n--student-name\nRoom 12\n--port\n4477");
    EXPECT_EQ(read(out / "2.0.0"), read(out / "1.0.0"));
    EXPECT_EQ(read(install / "VERSION"), "2.0.0\n");
    struct stat st {};
    ASSERT_EQ(::stat((install / "bin" / "tevorin-student").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the new program is not root's";
    guard.signal(SIGTERM);
    EXPECT_EQ(guard.waitForExit(15s), 0);
}

} // namespace
