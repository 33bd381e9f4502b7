#pragma once
// A classroom LAN made of Linux network namespaces, for multicast tests: a teacher and N students,
// each a namespace with one veth (`lab0`) whose other end sits on a bridge (`br0`) in a "switch"
// namespace. Bridge multicast snooping is off, so a group floods to every host without an IGMP
// querier, and TTL 1 is enough. Every link is made straight inside its namespace: nothing ever
// appears in the caller's namespace, and no packet reaches the machine's real network.
// Addresses (the same as bench/lib/netns-lab.sh): teacher 198.18.0.1/16, student i 198.18.0.(10+i)/16;
// each host routes 239.0.0.0/8 to lab0 and has no default route.
// Namespaces are tvr<pid>-<n>-t, tvr<pid>-<n>-s<i> and tvr<pid>-<n>-sw, unique per process and lab;
// the destructor deletes them, and with them the links and the bridge. Needs root and `ip`.
// Thread-safety: one lab is driven from one thread; the static functions may run on any thread.
#include "support/ChildProcess.hpp"
#include "util/FileIO.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tevorin::test_support {

class NetnsLab {
public:
    static constexpr int kMaxStudents = 245; // 198.18.0.10 .. 198.18.0.254
    static constexpr const char* kInterface = "lab0";
    static constexpr int kPrefixLength = 16;

    // Why labs cannot be made on this machine (not root, no `ip`, no namespaces, bridges or veths
    // in this kernel), or none when they can. Asked once per process; it also deletes namespaces
    // that labs of processes no longer running left behind.
    static const std::optional<std::string>& unavailableReason() {
        static const std::optional<std::string> reason = probe();
        return reason;
    }

    // A lab of `students` students, or none with the reason in `error`. On a machine where
    // unavailableReason() is none, a failure here is a fault of the lab, not of the machine.
    static std::optional<NetnsLab> create(int students, std::string& error) {
        if (students < 0 || students > kMaxStudents) {
            error = "a lab holds 0.." + std::to_string(kMaxStudents) + " students, not " + std::to_string(students);
            return std::nullopt;
        }
        if (const auto& reason = unavailableReason()) {
            error = *reason;
            return std::nullopt;
        }
        static std::atomic<int> labs{0};
        NetnsLab lab(processPrefix() + std::to_string(++labs), students);
        if (auto failure = lab.build()) {
            error = *failure;
            return std::nullopt;
        }
        return std::optional<NetnsLab>(std::move(lab));
    }

    ~NetnsLab() {
        if (!owned_) return;
        try {
            runIp({"-force"}, deleteCommands(namespaces()));
        } catch (const std::exception&) {
            // No descriptor or process to delete with; the next process's probe removes the lab.
        }
    }
    NetnsLab(NetnsLab&& other) noexcept
        : teacher_(std::move(other.teacher_)), switch_(std::move(other.switch_)), students_(std::move(other.students_)),
          owned_(std::exchange(other.owned_, false)) {}
    NetnsLab& operator=(NetnsLab&&) = delete;
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    int studentCount() const { return static_cast<int>(students_.size()); }
    const std::string& teacherNamespace() const { return teacher_; }
    const std::string& studentNamespace(int i) const { return students_.at(static_cast<std::size_t>(i)); }
    // Every namespace of the lab, the switch included.
    std::vector<std::string> namespaces() const {
        std::vector<std::string> all{switch_, teacher_};
        all.insert(all.end(), students_.begin(), students_.end());
        return all;
    }
    std::string teacherAddress() const { return "198.18.0.1"; }
    std::string studentAddress(int i) const {
        static_cast<void>(studentNamespace(i)); // range check
        return "198.18.0." + std::to_string(10 + i);
    }

    // IPv6 on every host, for tests of what one /64 shares: a unique local address (teacher
    // fd00:198:18::1, student i fd00:198:18::(10+i), all in one /64) and a link-local one (fe80::1,
    // fe80::(10+i), used with %lab0), both without duplicate address detection so they work at once.
    // None when they are up; else why not.
    std::optional<std::string> addIPv6() {
        std::vector<std::pair<std::string, std::unique_ptr<IpBatch>>> running;
        const auto all = namespaces();
        for (std::size_t k = 1; k < all.size(); ++k) {
            const std::string host = k == 1 ? "1" : std::to_string(10 + k - 2);
            const std::string dev = std::string(" dev ") + kInterface;
            const std::string commands = "addr add fd00:198:18::" + host + "/64" + dev +
                                         " nodad\naddr add fe80::" + host + "/64" + dev + " nodad\n";
            const auto& ns = all[k];
            running.emplace_back(ns, std::make_unique<IpBatch>(std::vector<std::string>{"-n", ns}, commands));
        }
        std::string failures;
        for (auto& [ns, batch] : running)
            if (auto [status, output] = batch->finish(); status != 0) failures += ns + ": " + output;
        if (!failures.empty()) return "cannot add IPv6 addresses: " + failures;
        return std::nullopt;
    }
    std::string teacherAddress6() const { return "fd00:198:18::1"; }
    std::string studentAddress6(int i) const {
        static_cast<void>(studentNamespace(i));
        return "fd00:198:18::" + std::to_string(10 + i);
    }
    std::string teacherLinkLocal() const { return "fe80::1"; }
    std::string studentLinkLocal(int i) const {
        static_cast<void>(studentNamespace(i));
        return "fe80::" + std::to_string(10 + i);
    }

    // `argv` run inside namespace `ns`, for ChildProcess: `ip netns exec` gives the program the
    // namespace's own /sys as well, so it sees its interfaces as a real host would.
    std::vector<std::string> exec(const std::string& ns, const std::vector<std::string>& argv) const {
        std::vector<std::string> wrapped{ipPath(), "netns", "exec", ns};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }

    // Runs `work` on a thread of its own inside namespace `ns` and returns its result (or rethrows).
    // Sockets it makes stay in that namespace after the thread ends, and threads it starts inherit
    // it; /proc/net and /sys still show the process's own namespace to it.
    template <typename Work> static auto runIn(const std::string& ns, Work&& work) {
        return std::async(std::launch::async,
                          [&ns, &work] {
                              enter(ns);
                              return work();
                          })
            .get();
    }

    // A socket (close-on-exec) that lives in namespace `ns`; own it with util::UniqueFd.
    // Throws std::system_error when the namespace or the socket cannot be had.
    static int socketIn(const std::string& ns, int domain, int type) {
        return runIn(ns, [domain, type] {
            const int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
            return fd;
        });
    }

private:
    static constexpr const char* kNamespaceFolder = "/var/run/netns/";
    static constexpr auto kIpTimeout = std::chrono::seconds(30);
    static constexpr auto kReadyTimeout = std::chrono::seconds(5);
    // Host batches run side by side, a few at a time: each `ip` start costs more than its work.
    static constexpr std::size_t kParallelBatches = 8;

    NetnsLab(const std::string& prefix, int students) : teacher_(prefix + "-t"), switch_(prefix + "-sw") {
        for (int i = 0; i < students; ++i)
            students_.push_back(prefix + "-s" + std::to_string(i));
    }

    // One `ip -batch` run reading its commands from a memory file: ChildProcess gives its children
    // /dev/null as standard input, and nothing touches the disk.
    class IpBatch {
    public:
        IpBatch(const std::vector<std::string>& options, const std::string& commands)
            : file_(::memfd_create("netns-lab-batch", 0)) { // inherited by the child on purpose
            if (file_.get() < 0 || !util::writeAll(file_.get(), commands.data(), commands.size()))
                throw std::system_error(errno, std::generic_category(), "memfd for ip -batch");
            std::vector<std::string> argv{ipPath()};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {"-batch", "/dev/fd/" + std::to_string(file_.get())});
            child_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"LC_ALL=C"}, true);
        }
        // Exit status (-1 when it hung) and everything it printed.
        std::pair<int, std::string> finish() {
            const auto deadline = std::chrono::steady_clock::now() + kIpTimeout;
            auto left = [&] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                             std::chrono::steady_clock::now());
            };
            std::string output;
            while (auto line = child_->readLine(left()))
                output += *line + "\n";
            return {child_->waitForExit(std::max(left(), std::chrono::milliseconds(100))).value_or(-1), output};
        }

    private:
        util::UniqueFd file_;
        std::unique_ptr<ChildProcess> child_;
    };

    static std::pair<int, std::string> runIp(const std::vector<std::string>& options, const std::string& commands) {
        return IpBatch(options, commands).finish();
    }

    // None when the lab is up with every bridge port forwarding; else why not.
    std::optional<std::string> build() {
        const auto all = namespaces(); // the switch, then the hosts: port pK leads to all[K + 1]
        // A namespace of a process that had our pid before would make `netns add` fail.
        std::vector<std::string> stale;
        for (const auto& ns : all) {
            std::error_code ec;
            if (std::filesystem::exists(kNamespaceFolder + ns, ec)) stale.push_back(ns);
        }
        std::string links = deleteCommands(stale);
        for (const auto& ns : all)
            links += "netns add " + ns + "\n";
        links += "link add br0 netns " + switch_ + " type bridge mcast_snooping 0\n";
        for (std::size_t k = 1; k < all.size(); ++k)
            links += "link add " + port(k) + " netns " + switch_ + " type veth peer name " + kInterface + " netns " +
                     all[k] + "\n";
        if (auto [status, output] = runIp({}, links); status != 0) return "cannot make the links: " + output;

        std::string ports = "link set lo up\nlink set br0 up\n";
        for (std::size_t k = 1; k < all.size(); ++k)
            ports += "link set " + port(k) + " master br0 up\n";
        if (auto [status, output] = runIp({"-n", switch_}, ports); status != 0)
            return "cannot set up the bridge: " + output;

        for (std::size_t first = 1; first < all.size(); first += kParallelBatches) {
            std::vector<std::pair<std::string, std::unique_ptr<IpBatch>>> running;
            for (std::size_t k = first; k < std::min(all.size(), first + kParallelBatches); ++k) {
                const std::string address = k == 1 ? teacherAddress() : studentAddress(static_cast<int>(k) - 2);
                const std::string dev = std::string(" dev ") + kInterface;
                const std::string commands = "link set lo up\naddr add " + address + "/" +
                                             std::to_string(kPrefixLength) + dev + "\nlink set" + dev +
                                             " up\nroute add 239.0.0.0/8" + dev + "\n";
                running.emplace_back(all[k],
                                     std::make_unique<IpBatch>(std::vector<std::string>{"-n", all[k]}, commands));
            }
            std::string failures;
            for (auto& [ns, batch] : running)
                if (auto [status, output] = batch->finish(); status != 0) failures += ns + ": " + output;
            if (!failures.empty()) return "cannot set up the hosts: " + failures;
        }
        return waitUntilForwarding(all.size() - 1);
    }

    static std::string port(std::size_t host) { return "p" + std::to_string(host - 1); }

    // Carrier on a new veth reaches the bridge through the kernel's link watch, a moment after `ip`
    // returns; until then the port drops what it is given. Asks the switch until every port
    // forwards.
    std::optional<std::string> waitUntilForwarding(std::size_t ports) const {
        const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
        std::string output;
        do {
            int status = 0;
            std::tie(status, output) = runIp({"-n", switch_, "-d"}, "link show master br0\n");
            if (status != 0) return "cannot list the bridge ports: " + output;
            std::size_t forwarding = 0;
            for (auto at = output.find("bridge_slave state forwarding"); at != std::string::npos;
                 at = output.find("bridge_slave state forwarding", at + 1))
                ++forwarding;
            if (forwarding == ports) return std::nullopt;
        } while (std::chrono::steady_clock::now() < deadline);
        return "bridge ports not forwarding: " + output;
    }

    static std::string deleteCommands(const std::vector<std::string>& names) {
        std::string commands;
        for (const auto& ns : names)
            commands += "netns del " + ns + "\n";
        return commands;
    }

    static std::string processPrefix() { return "tvr" + std::to_string(::getpid()) + "-"; }

    static const std::string& ipPath() {
        static const std::string path = [] {
            for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
                if (::access(candidate, X_OK) == 0) return std::string(candidate);
            return std::string();
        }();
        return path;
    }

    static void enter(const std::string& ns) {
        if (ns.empty() || ns.find('/') != std::string::npos) throw std::invalid_argument("no namespace: " + ns);
        util::UniqueFd handle(::open((kNamespaceFolder + ns).c_str(), O_RDONLY | O_CLOEXEC));
        if (handle.get() < 0) throw std::system_error(errno, std::generic_category(), kNamespaceFolder + ns);
        if (::setns(handle.get(), CLONE_NEWNET) != 0)
            throw std::system_error(errno, std::generic_category(), "setns " + ns);
    }

    // Labs whose process is gone (killed by a timeout or a sanitizer) were never deleted.
    static std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(kNamespaceFolder, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("tvr", 0) != 0) continue;
            const auto pidEnd = name.find_first_not_of("0123456789", 3);
            if (pidEnd == 3 || pidEnd == std::string::npos || name[pidEnd] != '-') continue;
            const auto labEnd = name.find_first_not_of("0123456789", pidEnd + 1);
            if (pidEnd - 3 > 9 || labEnd == pidEnd + 1 || labEnd == std::string::npos || name[labEnd] != '-') continue;
            const auto pid = static_cast<pid_t>(std::stol(name.substr(3, pidEnd - 3)));
            if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) names.push_back(name);
        }
        return names;
    }

    static std::optional<std::string> probe() {
        if (::geteuid() != 0) return "network namespaces need root; running as uid " + std::to_string(::geteuid());
        if (ipPath().empty()) return "the ip command (package iproute2) is missing";
        if (const auto old = leftovers(); !old.empty()) runIp({"-force"}, deleteCommands(old));
        // Everything a lab makes, once; -force reaches the `netns del` whatever failed before it.
        const std::string ns = processPrefix() + "0-probe";
        std::error_code ec;
        const bool stale = std::filesystem::exists(kNamespaceFolder + ns, ec); // a process with our pid died here
        const auto [status, output] =
            runIp({"-force"}, (stale ? deleteCommands({ns}) : "") + "netns add " + ns + "\nlink add br0 netns " + ns +
                                  " type bridge mcast_snooping 0\nlink add v0 netns " + ns +
                                  " type veth peer name v1 netns " + ns + "\nnetns del " + ns + "\n");
        if (status != 0) return "cannot make a namespace with a bridge and a veth pair here: " + output;
        return std::nullopt;
    }

    std::string teacher_;
    std::string switch_;
    std::vector<std::string> students_;
    bool owned_ = true;
};

} // namespace tevorin::test_support
